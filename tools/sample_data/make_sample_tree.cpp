// Sample-data helper, not one of the system's programs: builds a vocabulary
// tree from a descriptor file with the library's builder and saves it as a
// tree file and, when a database is named, into its tree tables, so that the
// crawler's cluster mode and build_clusters have a tree to read.

#include "morvane/kmeantree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int usage(const char* name)
{
    std::printf("Usage: %s -d <descriptor file> -t <tree file> [-v <database>] [-l <max depth>] "
                "[-m <min node size>] [-n <max records>]\n",
                name);
    return -1;
}

}

int main(int argc, char** argv)
{
    const char* descriptors = 0;
    const char* tree_file = 0;
    const char* database = 0;
    int max_depth = 4, min_size = 32, max_records = 0;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return usage(argv[0]);
        const char* opt = argv[i];
        const char* value = argv[i + 1];
        if (!std::strcmp(opt, "-d"))
            descriptors = value;
        else if (!std::strcmp(opt, "-t"))
            tree_file = value;
        else if (!std::strcmp(opt, "-v"))
            database = value;
        else if (!std::strcmp(opt, "-l"))
            max_depth = std::atoi(value);
        else if (!std::strcmp(opt, "-m"))
            min_size = std::atoi(value);
        else if (!std::strcmp(opt, "-n"))
            max_records = std::atoi(value);
        else
            return usage(argv[0]);
    }
    if (!descriptors || !tree_file)
        return usage(argv[0]);

    std::unique_ptr<kmean_tree::node_t> tree(
        kmean_tree::build_from_data(descriptors, max_depth, min_size, max_records));
    if (!tree) {
        std::fprintf(stderr, "%s: can't build a tree\n", descriptors);
        return 1;
    }
    if (!tree->save(tree_file)) {
        std::fprintf(stderr, "%s: can't save the tree\n", tree_file);
        return 1;
    }
    if (database && !tree->save_to_database(database)) {
        std::fprintf(stderr, "%s: can't save the tree\n", database);
        return 1;
    }
    std::printf("%d words saved to %s%s%s\n", tree->count_leafs(), tree_file, database ? " and " : "",
                database ? database : "");
    return 0;
}
