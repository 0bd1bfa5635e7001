// The tree tables reader on any rows of tree_nodes and tree_structure: a
// tree it accepts descends to leaves with words, and saved into other tables
// it reads back to the same words.

#include "morvane/fuzz/fuzz_rows.h"
#include "morvane/handles.h"
#include "morvane/kmeantree.h"

#include <memory>
#include <vector>

namespace {

using node_t = kmean_tree::node_t;

const std::vector<morvane_fuzz::table_shape> tables = {{"tree_nodes", 3}, {"tree_structure", 2}};

morvane::sqlite_db tables_with(const uint8_t* data, size_t size)
{
    morvane::sqlite_db db(morvane_fuzz::memory_database());
    if (!db)
        return db;
    sqlite3_exec(db.get(),
                 "create table tree_nodes (ptr integer primary key,id integer,mean blob);"
                 "create table tree_structure (parent integer,child integer);",
                 0, 0, 0);
    morvane_fuzz::insert_rows(db.get(), tables, data, size);
    return db;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    morvane::sqlite_db db = tables_with(data, size);
    if (!db)
        return 0;
    std::unique_ptr<node_t> tree(kmean_tree::load(db.get()));
    if (!tree)
        return 0;
    FUZZ_CHECK(tree->count_leafs() >= 1);

    std::vector<std::vector<float>> ds;
    for (int k = 0; k < 4; ++k)
        ds.push_back(std::vector<float>(kmean_tree::descriptor_size, float(k) - 1.5f));
    std::vector<unsigned> words;
    for (const auto& d : ds) {
        words.push_back(tree->get_id(d.data()));
        FUZZ_CHECK(words.back() != 0);  // every leaf has a word
    }

    morvane::sqlite_db copy(morvane_fuzz::memory_database());
    FUZZ_CHECK(copy && tree->save_to_database(copy.get()));
    std::unique_ptr<node_t> back(kmean_tree::load(copy.get()));
    FUZZ_CHECK(back);
    FUZZ_CHECK(back->count_leafs() == tree->count_leafs());
    for (size_t i = 0; i < ds.size(); ++i)
        FUZZ_CHECK(back->get_id(ds[i].data()) == words[i]);
    return 0;
}
