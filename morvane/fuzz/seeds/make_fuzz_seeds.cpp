// Seed corpora for the readers' fuzz targets, made from the sample data that
// scripts/prepare-sample-data.sh leaves (a real tree, clusters and
// descriptors) and a sample image: small real files, one folder per target.
// Usage: make_fuzz_seeds <sample-data folder> <sample image> <output folder>

#include "morvane/descfile.h"
#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/handles.h"
#include "morvane/id_cluster.h"
#include "morvane/kmeantree.h"
#include "morvane/kpttracker.h"
#include "morvane/visual_database.h"
#include "morvane/visual_object.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using node_t = kmean_tree::node_t;

// Writes one seed and reports failure on stderr. The mkdir result is ignored because the folder
// usually exists already from an earlier seed; if it could not be made, fopen fails instead.
// Closing counts as part of the write, since buffered bytes may only reach the disk then.
bool write_seed(const std::string& dir, const std::string& name, const std::string& bytes)
{
    mkdir(dir.c_str(), 0777);
    const std::string path = dir + "/" + name;
    morvane::file_ptr f(std::fopen(path.c_str(), "wb"));
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || !morvane::close_file(f)) {
        std::perror(path.c_str());
        return false;
    }
    return true;
}

// Reads from the start of the file and shrinks the buffer to what was read, so a shorter file
// gives all its bytes. A file that cannot be opened gives an empty string, just as an empty one
// does.
std::string file_bytes(const std::string& path, size_t at_most)
{
    std::string bytes;
    morvane::file_ptr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return bytes;
    bytes.resize(at_most);
    bytes.resize(std::fread(&bytes[0], 1, at_most, f.get()));
    return bytes;
}

// The real tree cut below depth 2, its leaves numbered again: real means in
// a seed of a few nodes.
void prune(node_t* n, int depth)
{
    for (node_t*& c : n->children) {
        if (!c)
            continue;
        // Called with depth 0 on the root, the first level recurses with depth 1. There depth + 1
        // is 2, so the children of the second-level nodes are deleted and those nodes become the
        // leaves.
        if (depth + 1 >= 2) {
            for (node_t*& g : c->children) {
                delete g;
                // g refers to the parent's own slot, so this clears the pointer the tree keeps and
                // no later walk meets the deleted node.
                g = nullptr;
            }
        } else {
            prune(c, depth + 1);
        }
    }
}

std::string saved_tree(const node_t& t)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    t.save(out);
    // buf and len are only settled once the stream is flushed or closed, so the close comes before
    // the copy. The buffer then belongs to the caller and is freed here.
    std::fclose(out);
    std::string bytes(buf, len);
    std::free(buf);
    return bytes;
}

// An appender's seed: how much of the real file lies before the append
// (file_prefix's two bytes), then the file.
std::string with_prefix(size_t cut, const std::string& file)
{
    // The low byte goes first, as file_prefix reads it. Two bytes hold at most 65535, so cut must
    // stay below 65536: 60000 is stored as 0x60, 0xea.
    return std::string(1, char(cut & 0xff)) + std::string(1, char((cut >> 8) & 0xff)) + file;
}

std::string rows_of(sqlite3* db, const std::vector<morvane_fuzz::table_shape>& tables, int max_rows)
{
    return morvane_fuzz::encode_rows(db, tables, max_rows);
}

}

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <sample-data folder> <sample image> <output folder>\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1], image = argv[2], out = argv[3];
    mkdir(out.c_str(), 0777);
    bool ok = true;

    // Tree file and tree tables.
    std::unique_ptr<node_t> tree(kmean_tree::load((data + "/tree.bin").c_str()));
    if (!tree)
        return 1;
    // Pruning and numbering happen between unpack and pack, so the packed form is made from the
    // cut tree. The leaves changed, so their numbers start over from a fresh counter.
    tree->unpack();
    prune(tree.get(), 0);
    unsigned counter = 0;
    tree->assign_leaf_ids(&counter);
    tree->pack();
    const std::string tree_bytes = saved_tree(*tree);
    // write_seed stands before ok in each of these expressions, so the remaining seeds are still
    // written after one has failed.
    ok = write_seed(out + "/tree_file_fuzz", "pruned.tree", tree_bytes) && ok;
    {
        morvane::sqlite_db db(morvane_fuzz::memory_database());
        tree->save_to_database(db.get());
        ok = write_seed(out + "/tree_tables_fuzz", "pruned.rows",
                        rows_of(db.get(), {{"tree_nodes", 3}, {"tree_structure", 2}}, 1000)) &&
             ok;
    }

    // Cluster file and table: the first clusters of the real file.
    {
        id_cluster_collection all(id_cluster_collection::QUERY_NORMALIZE);
        if (!all.load((data + "/clusters.bin").c_str()))
            return 1;
        id_cluster_collection first(id_cluster_collection::QUERY_NORMALIZE);
        for (const id_cluster* c : all.clusters) {
            if (first.clusters.size() == 24)
                break;
            // Copied, so that the two collections do not share cluster objects.
            first.add_cluster(new id_cluster(*c));
        }
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        first.save(f);
        std::fclose(f);
        const std::string clusters(buf, len);
        std::free(buf);
        ok = write_seed(out + "/cluster_file_fuzz", "first.bin", clusters) && ok;
        // The whole file, and cut inside a cluster.
        const std::string few = clusters.substr(0, std::min<size_t>(clusters.size(), 60000));
        // A cut equal to the file's size survives file_prefix's modulo: 60000 % 60001 is 60000, so
        // all of it lies before the append.
        ok = write_seed(out + "/cluster_append_fuzz", "whole.bin", with_prefix(few.size(), few)) && ok;
        // At the cap of 60000 bytes the cut is 30002, two bytes into a 4-byte word, so the last
        // record before the append is incomplete.
        ok = write_seed(out + "/cluster_append_fuzz", "cut.bin", with_prefix(few.size() / 2 + 2, few)) && ok;
        morvane::sqlite_db db(morvane_fuzz::memory_database());
        first.save(db.get());
        const std::string rows = rows_of(db.get(), {{"clusters", 2}}, 1000);
        // The leading byte is the one the table target tests with & 1: 0 creates the table with
        // its primary key, 1 without. The rows are the same in both seeds.
        ok = write_seed(out + "/cluster_table_fuzz", "keyed.rows", std::string(1, '\0') + rows) && ok;
        ok = write_seed(out + "/cluster_table_fuzz", "unkeyed.rows", std::string(1, '\1') + rows) && ok;
    }

    // Descriptor file: its first records; appended to whole, and after a cut one.
    ok = write_seed(out + "/descriptor_file_fuzz", "first.dat",
                    file_bytes(data + "/descriptors.dat", 24 * morvane::descriptor_record_size)) &&
         ok;
    {
        const std::string records = file_bytes(data + "/descriptors.dat", 8 * morvane::descriptor_record_size);
        ok = write_seed(out + "/descriptor_append_fuzz", "whole.dat", with_prefix(records.size(), records)) && ok;
        // The cut lies 500 bytes into the fourth record, so the target expects a refusal naming
        // the end of the third.
        ok = write_seed(out + "/descriptor_append_fuzz", "cut.dat",
                        with_prefix(3 * morvane::descriptor_record_size + 500, records)) &&
             ok;
    }

    // Object database: one object added from a small real picture, as the h key adds one.
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char folder[] = "/tmp/morvane-seeds-XXXXXX";
        if (!mkdtemp(folder))
            return 1;
        const std::string tree_path = std::string(folder) + "/t.tree", db_path = std::string(folder) + "/o.db";
        // The tracker loads its tree by path, so the pruned tree is saved to a file first.
        tree->save(tree_path.c_str());
        cv::Mat grey = cv::imread(image, cv::IMREAD_GRAYSCALE), small;
        if (grey.empty())
            return 1;
        cv::resize(grey, small, cv::Size(96, 64), 0, 0, cv::INTER_AREA);
        {
            // The inner block destroys the tracker and the database object before the file is
            // opened again below to read its rows.
            kpt_tracker tracker(small.cols, small.rows, 3, 10, false, 0, 0, 0);
            tracker.load_tree(tree_path.c_str());
            pyr_frame* frame = tracker.process_frame(small.clone());
            visual_database vdb(id_cluster_collection::QUERY_NORMALIZE);
            vdb.open(db_path.c_str());
            visual_object* obj = vdb.create_object("seed", 1);
            if (obj) {
                obj->add_frame(frame);
                obj->add_annotation(10, 12, 0, "corner");
                vdb.add_to_index(obj);
            }
        }
        sqlite3* h = nullptr;
        sqlite3_open_v2(db_path.c_str(), &h, SQLITE_OPEN_READONLY, 0);
        morvane::sqlite_db db(h);
        ok = write_seed(out + "/object_database_fuzz", "object.rows",
                        rows_of(db.get(), {{"images", 6}, {"Objects", 4}, {"Keypoints", 9}, {"annotations", 5}}, 16)) &&
             ok;
        // The connection is closed before its file is removed, and both files go before rmdir,
        // which only removes an empty folder.
        db.reset();
        unlink(tree_path.c_str());
        unlink(db_path.c_str());
        rmdir(folder);
    }
    return ok ? 0 : 1;
}
