// The vocabulary tree's files and tables: the tree file, the tables
// tree_nodes and tree_structure, and the debug output.
#include "morvane/kmeantree.h"

#include "morvane/handles.h"
#include "morvane/le_io.h"
#include "morvane/massert.h"
#include "morvane/sqlite_util.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sqlite3.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

using node_t = kmean_tree::node_t;

namespace {

const int dims = kmean_tree::descriptor_size;
// Size of a stored mean, four bytes per float; the tree file and the mean blobs in tree_nodes
// share this layout.
const size_t mean_bytes = 4 * dims;

// One bad value rejects the whole mean. Both loaders call this on each node before the tree can be
// handed out.
bool means_in_range(const float* m)
{
    for (int i = 0; i < dims; ++i)
        if (!kmean_tree::value_in_range(m[i]))
            return false;
    return true;
}

}

// ---- tree file ----

bool node_t::save(FILE* f) const
{
    // Counts the children present, not the slots. Null slots leave no trace in the file, so a node
    // with children in slots 0 and 2 comes back with them in slots 0 and 1.
    uint8_t k = 0;
    for (const node_t* c : children)
        if (c)
            ++k;
    // A leaf with id 0 gets a warning and is still written, while load refuses a file that holds
    // one.
    if (k == 0 && id == 0)
        std::fprintf(stderr, "Warning: writing a tree file that contains a leaf with id=0!\n");
    unsigned char m[mean_bytes];
    morvane::store_floats_le(m, mean.mean, dims);
    // A node's record is the marker 0xab, the id, the mean and the child count, followed by the
    // complete records of its children in slot order. load depends on exactly this sequence.
    if (!morvane::write_le<uint8_t>(f, 0xab) || !morvane::write_le<uint32_t>(f, id) ||
        std::fwrite(m, mean_bytes, 1, f) != 1 || !morvane::write_le<uint8_t>(f, k))
        return false;
    for (const node_t* c : children)
        if (c && !c->save(f))
            return false;
    return true;
}

bool node_t::save(const char* path) const
{
    return morvane::write_file(path, [this](FILE* f) { return save(f); });
}

bool node_t::load(FILE* f)
{
    return load(f, 0);
}

// Reads one record and then, recursively, as many child records as its count announces. After a
// failure the node is left partly filled with the children read so far still attached, so the
// caller has to discard the whole tree.
bool node_t::load(FILE* f, int depth)
{
    uint8_t marker;
    if (!morvane::read_le(f, marker))
        return false;
    // The marker opens each node's record, so a wrong count or a shifted read shows up at the next
    // node instead of passing as data.
    if (marker != 0xab) {
        std::fprintf(stderr, "check failed\n");
        return false;
    }
    unsigned char m[mean_bytes];
    uint8_t k;
    if (!morvane::read_le(f, id) || std::fread(m, mean_bytes, 1, f) != 1 || !morvane::read_le(f, k)) {
        std::fprintf(stderr, "error: can't read tree data!\n");
        return false;
    }
    morvane::load_floats_le(mean.mean, m, dims);
    if (!means_in_range(mean.mean)) {
        std::fprintf(stderr, "error: tree node with a mean that is not finite or out of range!\n");
        return false;
    }
    // Only leaves need an id; an inner node may have id 0.
    if (k == 0 && id == 0) {
        std::fprintf(stderr, "child has no id!\n");
        return false;
    }
    // Has to come before the loop below, which writes children[i] for each i under k, and a node
    // has four slots.
    if (k > 4) {
        std::fprintf(stderr, "error: too many branches!\n");
        return false;
    }
    // Bounds the recursion, whatever the file says. The root has depth 0; a node at depth
    // max_tree_depth may still be a leaf but may not have children.
    if (k > 0 && depth >= kmean_tree::max_tree_depth) {
        std::fprintf(stderr, "error: tree deeper than %d levels!\n", (int)kmean_tree::max_tree_depth);
        return false;
    }
    for (int i = 0; i < k; ++i) {
        // The child is attached before it is read, so that when its load fails it still belongs to
        // the tree and goes with it.
        children[i] = new node_t();
        if (!children[i]->load(f, depth + 1))
            return false;
    }
    return true;
}

node_t* kmean_tree::load(const char* path)
{
    morvane::file_ptr f(std::fopen(path, "rb"));
    if (!f) {
        std::perror(path);
        return 0;
    }
    // Owns the partial tree until loading succeeds; release then passes it to the caller.
    std::unique_ptr<node_t> root(new node_t());
    if (!root->load(f.get())) {
        std::fprintf(stderr, "loading failed\n");
        return 0;
    }
    root->pack();
    return root.release();
}

// ---- tables tree_nodes and tree_structure ----

namespace {

// ptr holds the node's address at the time of saving. It serves only as a key that ties the two
// tables together and is never turned back into a pointer.
const char* create_tables_sql =
    "create table if not exists tree_nodes (ptr integer primary key,id integer,mean blob);\n"
    "create table if not exists tree_structure (parent integer,child integer);";
// Inside the transaction, so that a failed save keeps the stored tree.
const char* delete_rows_sql = "delete from tree_nodes;\ndelete from tree_structure;";
const char* insert_node_sql = "insert into tree_nodes (ptr,id,mean) values (?,?,?)";
const char* insert_edge_sql = "insert into tree_structure (parent,child) values (?,?)";
const char* select_nodes_sql = "select ptr,id,mean from tree_nodes";
// Rowid order is insertion order, which gives the children their slots.
const char* select_edges_sql = "select parent,child from tree_structure order by rowid";

// SQLite gives a null or empty file name for in-memory and temporary databases, hence the fallback
// for messages.
const char* db_name(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    return name && *name ? name : "database";
}

// No node has address 0, which leaves 0 free as the parent in the row that marks the root.
int64_t ptr_of(const node_t* n)
{
    return (int64_t)(intptr_t)n;
}

// A failed write is told with the line of the statement.
morvane::sql_report failed_at(int line)
{
    return morvane::sql_report(stdout, "error: ", __FILE__, line);
}

bool exec_tables(sqlite3* db, const char* sql)
{
    // A named string, because the report is given a pointer into it and exec may use that report
    // until it returns.
    const std::string prefix = std::string(db_name(db)) + ": can't prepare tables: ";
    return morvane::exec(db, sql, morvane::sql_report(stderr, prefix.c_str()));
}

}

// Writes this node's row, then the edges to its children, then the subtrees. Both statements are
// shared by the whole recursion, so each step must be finished before the next bind. A failure
// returns at once and leaves the undoing to the transaction in save_to_database.
bool node_t::save(sqlite3* db, sqlite3_stmt* node_stmt, sqlite3_stmt* edge_stmt) const
{
    unsigned char m[mean_bytes];
    morvane::store_floats_le(m, mean.mean, dims);
    sqlite3_bind_int64(node_stmt, 1, ptr_of(this));
    // Ids above 2147483647 are stored as negative numbers: 4294967295 becomes -1, and the cast
    // back in read_nodes restores it.
    sqlite3_bind_int(node_stmt, 2, (int)id);
    // The step clears the blob's binding: it does not outlive m.
    sqlite3_bind_blob(node_stmt, 3, m, (int)mean_bytes, SQLITE_STATIC);
    if (!morvane::step_done(node_stmt, failed_at(__LINE__)))
        return false;
    // Edges are inserted in slot order, which read_edges relies on to rebuild the order of the
    // children.
    for (const node_t* c : children) {
        if (!c)
            continue;
        sqlite3_bind_int64(edge_stmt, 1, ptr_of(this));
        sqlite3_bind_int64(edge_stmt, 2, ptr_of(c));
        if (!morvane::step_done(edge_stmt, failed_at(__LINE__)))
            return false;
    }
    for (const node_t* c : children)
        if (c && !c->save(db, node_stmt, edge_stmt))
            return false;
    return true;
}

bool node_t::save_to_database(sqlite3* db) const
{
    // The tables must exist before the inserts are prepared, since SQLite resolves table names
    // when it compiles a statement.
    if (!exec_tables(db, create_tables_sql))
        return false;
    morvane::sqlite_stmt node_stmt = morvane::prepare(db, insert_node_sql);
    morvane::sqlite_stmt edge_stmt = morvane::prepare(db, insert_edge_sql);
    MORVANE_ASSERT(node_stmt && edge_stmt);
    morvane::transaction t(db, failed_at(__LINE__), failed_at(__LINE__));
    // The order matters: old rows are deleted only once the transaction has begun. Returning from
    // here skips the commit.
    if (!t.begun() || !exec_tables(db, delete_rows_sql) || !save(db, node_stmt.get(), edge_stmt.get()))
        return false;
    // The root row, with parent 0, tells load where the tree starts. The commit happens only if
    // this last row is written too.
    sqlite3_bind_int64(edge_stmt.get(), 1, 0);
    sqlite3_bind_int64(edge_stmt.get(), 2, ptr_of(this));
    return morvane::step_done(edge_stmt.get(), failed_at(__LINE__)) && t.commit();
}

bool node_t::save_to_database(const char* path) const
{
    morvane::sqlite_db db = morvane::open_database(path);
    return db && save_to_database(db.get());
}

namespace {

// The nodes read from tree_nodes, by ptr. Until the tree is handed out they
// are released one by one, since the edges read so far need not form a tree.
struct node_table {
    // Owns the nodes. Taking an entry out of this map is how a node escapes release.
    std::map<int64_t, node_t*> nodes;
    // The reverse lookup, used to name a node in messages.
    std::map<node_t*, int64_t> ptrs;

    ~node_table()
    {
        for (auto& e : nodes) {
            // Deleting a node also deletes its children, which have entries of their own here.
            // Without clearing the links, a child would be deleted twice.
            std::memset(e.second->children, 0, sizeof(e.second->children));
            delete e.second;
        }
    }
    node_t* find(int64_t ptr) const
    {
        auto it = nodes.find(ptr);
        return it == nodes.end() ? 0 : it->second;
    }
};

// Fills the table with unlinked nodes. On failure the nodes read so far stay in the table, whose
// destructor releases them.
bool read_nodes(sqlite3* db, node_table& t)
{
    morvane::sqlite_stmt s = morvane::prepare_reported(db, select_nodes_sql);
    if (!s)
        return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        int64_t ptr = sqlite3_column_int64(s.get(), 0);
        const void* blob = sqlite3_column_blob(s.get(), 2);
        int bytes = sqlite3_column_bytes(s.get(), 2);
        // Checked before the blob is read: a null or short one would otherwise be read past its
        // end.
        if (bytes != (int)mean_bytes) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld has a mean of %d bytes instead of %d\n", db_name(db),
                         (long long)ptr, bytes, (int)mean_bytes);
            return false;
        }
        // An existing table may have been created without the primary key, so uniqueness is
        // checked here; a second node under the same ptr would displace the first from the map,
        // and nothing would release it.
        if (t.find(ptr)) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld appears twice\n", db_name(db), (long long)ptr);
            return false;
        }
        node_t* n = new node_t();
        t.nodes[ptr] = n;
        t.ptrs[n] = ptr;
        n->id = (uint32_t)sqlite3_column_int(s.get(), 1);
        morvane::load_floats_le(n->mean.mean, (const unsigned char*)blob, dims);
        if (!means_in_range(n->mean.mean)) {
            std::fprintf(stderr, "%s: tree_nodes entry %lld has a mean that is not finite or out of range\n",
                         db_name(db), (long long)ptr);
            return false;
        }
    }
    // The loop also ends on an error, and a table read halfway must not pass for a complete one.
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: can't read tree_nodes: %s\n", db_name(db), sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Links the nodes by the rows of tree_structure; returns the root, or null.
node_t* read_edges(sqlite3* db, node_table& t, std::set<const node_t*>& has_parent)
{
    morvane::sqlite_stmt s = morvane::prepare_reported(db, select_edges_sql);
    if (!s)
        return 0;
    node_t* root = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        int64_t parent_ptr = sqlite3_column_int64(s.get(), 0);
        int64_t child_ptr = sqlite3_column_int64(s.get(), 1);
        node_t* child = t.find(child_ptr);
        // Parent 0 marks a root row and is not looked up. The rows (7,8), (7,9), (0,7) make 7 the
        // root, with 8 in slot 0 and 9 in slot 1.
        node_t* parent = parent_ptr == 0 ? 0 : t.find(parent_ptr);
        if (!child || (parent_ptr != 0 && !parent)) {
            std::fprintf(stderr, "%s: tree_structure refers to node %lld, which is not in tree_nodes\n",
                         db_name(db), (long long)(child ? parent_ptr : child_ptr));
            return 0;
        }
        if (!parent) {
            root = child;  // the last root row wins
            continue;
        }
        // Also refuses the same edge given twice, since the second row finds the child already in
        // the set.
        if (!has_parent.insert(child).second) {
            std::fprintf(stderr, "%s: tree_structure gives node %lld two parents\n", db_name(db),
                         (long long)child_ptr);
            return 0;
        }
        // The first free slot, so children fill up from slot 0 without gaps.
        int slot = 0;
        while (slot < 4 && parent->children[slot])
            ++slot;
        if (slot == 4) {
            std::fprintf(stderr, "%s: tree_structure gives node %lld a fifth child\n", db_name(db),
                         (long long)parent_ptr);
            return 0;
        }
        parent->children[slot] = child;
    }
    if (rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: can't read tree_structure: %s\n", db_name(db), sqlite3_errmsg(db));
        return 0;
    }
    if (!root)
        std::fprintf(stderr, "%s: tree_structure has no root row\n", db_name(db));
    return root;
}

// Marks the subtree of n as reached; false when it nests deeper than
// max_depth (the tree handed out is walked recursively; the nodes outside it
// are not, and any depth goes).
bool reach(node_t* n, std::set<const node_t*>& reached, int max_depth)
{
    // An explicit stack instead of recursion, because nodes outside the tree may be chained to any
    // depth.
    std::vector<std::pair<node_t*, int>> todo(1, std::make_pair(n, 0));
    while (!todo.empty()) {
        node_t* m = todo.back().first;
        int depth = todo.back().second;
        todo.pop_back();
        // Stops at nodes already seen, so the walk ends even if the links form a cycle.
        if (!reached.insert(m).second)
            continue;
        for (node_t* c : m->children) {
            if (!c)
                continue;
            // With max_depth 2, a chain of three nodes passes and a fourth makes this false. The
            // set is then incomplete.
            if (depth >= max_depth)
                return false;
            todo.push_back(std::make_pair(c, depth + 1));
        }
    }
    return true;
}

}

// Reads all nodes, links them, and checks the result before anything leaves the table; each early
// return lets the table release everything. The caller owns the tree returned.
node_t* kmean_tree::load(sqlite3* db)
{
    if (!db)
        return 0;
    node_table t;
    if (!read_nodes(db, t))
        return 0;
    std::set<const node_t*> has_parent;
    node_t* root = read_edges(db, t, has_parent);
    if (!root)
        return 0;
    // A root with a parent would lie on a cycle or inside another tree, and the reasoning below
    // needs it to have none.
    if (has_parent.count(root)) {
        std::fprintf(stderr, "%s: tree_structure makes the root %lld a child\n", db_name(db),
                     (long long)t.ptrs[root]);
        return 0;
    }
    // With one parent at most per node and none for the root, only a cycle
    // can hide a node that has a parent from every node that has none.
    std::set<const node_t*> from_root, reached;
    if (!reach(root, from_root, max_tree_depth)) {
        std::fprintf(stderr, "%s: tree deeper than %d levels\n", db_name(db), (int)max_tree_depth);
        return 0;
    }
    // from_root stays as it is, since the leaf check and the hand-out need the root's own nodes;
    // reached goes on to take in the other trees.
    reached = from_root;
    for (auto& e : t.nodes)
        if (!has_parent.count(e.second) && !reached.count(e.second))
            reach(e.second, reached, INT_MAX);
    // Example: with edges 5 to 6 and 6 to 5, both nodes have a parent, so no walk starts at or
    // arrives at either, and 5 is reported.
    for (auto& e : t.nodes)
        if (!reached.count(e.second)) {
            std::fprintf(stderr, "%s: tree_structure holds a cycle through node %lld\n", db_name(db),
                         (long long)e.first);
            return 0;
        }

    bool leaf_without_word = false;
    // Each such leaf is reported, but only one below the root, or the root itself, stops the load;
    // a stray node with id 0 does not.
    for (auto& e : t.nodes)
        if (e.second->id == 0 && e.second->is_leaf()) {
            std::fprintf(stderr, "entry %lld has id=0 and no children!\n", (long long)e.first);
            leaf_without_word = leaf_without_word || from_root.count(e.second);
        }
    // As in a tree file: a leaf must have a word.
    if (leaf_without_word) {
        std::fprintf(stderr, "%s: the tree has a leaf with id 0, which no word can be; not loaded\n", db_name(db));
        return 0;
    }

    // Hand out the tree; the nodes outside it (earlier root rows, nodes
    // without edges) stay in the table to be released.
    for (auto it = t.nodes.begin(); it != t.nodes.end();)
        if (from_root.count(it->second))
            it = t.nodes.erase(it);
        else
            ++it;
    // As in the file loader, this runs only once the tree is complete and checked.
    root->pack();
    return root;
}

// ---- debug output ----

void node_t::print_summary(int depth) const
{
    // Prints the children, not the node itself, so the mean of the node first called on does not
    // appear. One leading dot per level, and only the first 16 values of each mean.
    for (int i = 0; i < 4; ++i) {
        const node_t* c = children[i];
        if (!c)
            continue;
        std::printf("%s", std::string(depth, '.').c_str());
        std::printf("C%d: ", i);
        for (int j = 0; j < 16; ++j)
            std::printf(" %g", c->mean.mean[j]);
        std::printf("\n");
        c->print_summary(depth + 1);
    }
}

void save_patch(const std::string& name, const float* values)
{
    // A view of the caller's 256 floats, not a copy; the const is cast away only because the
    // constructor asks for it, and the values are only read.
    cv::Mat f(16, 16, CV_32FC1, (void*)values);
    double mn, mx;
    cv::minMaxLoc(f, &mn, &mx);
    // Stretches the patch's own range to 0..255: values from -0.5 to 1.5 give scale 127.5 and
    // offset 63.75. A flat patch would divide by zero, so it uses scale 1 and comes out black. The
    // printed minimum and maximum keep the true range.
    double scale = mx > mn ? 255 / (mx - mn) : 1;
    cv::Mat b;
    f.convertTo(b, CV_8UC1, scale, -mn * scale);
    cv::imwrite(name, b);
    std::printf("%s: %g, %g\n", name.c_str(), mn, mx);
}

// File names spell the path from the starting node: with prefix t, its mean goes to t.png, its
// first sample to tD0.png, and the child in slot 2 to t_2.png. Null children end the recursion.
void save_node_images(const std::string& prefix, const kmean_tree::node_t* node)
{
    if (!node)
        return;
    for (size_t i = 0; i < 3 && i < node->samples.size(); ++i)
        save_patch(prefix + "D" + std::to_string(i) + ".png", node->samples[i]);
    save_patch(prefix + ".png", node->mean.mean);
    for (int j = 0; j < 4; ++j)
        save_node_images(prefix + "_" + std::to_string(j), node->children[j]);
}

bool kmean_tree::held_by(sqlite3* db)
{
    if (!db)
        return false;
    morvane::sqlite_stmt table =
        morvane::prepare(db, "select 1 from sqlite_master where type = 'table' and name = 'tree_nodes'");
    if (!table || sqlite3_step(table.get()) != SQLITE_ROW)
        return false;
    morvane::sqlite_stmt row = morvane::prepare(db, "select 1 from tree_nodes limit 1");
    return row && sqlite3_step(row.get()) == SQLITE_ROW;
}
