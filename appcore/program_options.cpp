/*
 * Shares out the words of a command line between a viewer_core's file names, a caller's own
 * options and a complaint about the rest. apply_options drives the walk, and its index goes by
 * reference to take_file_option and to own, so whoever takes a value also steps over it.
 * asks_for_help is a separate pass that changes nothing.
 */
#include "appcore/program_options.h"

#include "appcore/viewer_core.h"

#include <cstring>
#include <iostream>

bool take_file_option(int argc, char** argv, int& j, const char*& tree_file, const char*& descriptor_file_name,
                      const char*& database_file, const char*& clusters_file)
{
    // An option standing last has no value to take, so it is refused here and offered to own.
    if (j >= argc - 1)
        return false;
    const char* word = argv[j];
    const char** target = nullptr;
    if (!std::strcmp(word, "-t"))
        target = &tree_file;
    else if (!std::strcmp(word, "-d"))
        target = &descriptor_file_name;
    else if (!std::strcmp(word, "-v"))
        target = &database_file;
    else if (!std::strcmp(word, "-c"))
        target = &clusters_file;
    // With "-t tree.bin" as words 1 and 2, j ends at 2. The target keeps a pointer into argv, not
    // a copy.
    if (target)
        *target = argv[++j];
    else if (!std::strcmp(word, "-vs"))
        ++j;
    else
        return false;
    return true;
}

bool asks_for_help(int argc, char** argv, const std::vector<const char*>& valued_options)
{
    for (int j = 1; j < argc; ++j) {
        bool valued = false;
        for (const char* o : valued_options)
            valued = valued || !std::strcmp(argv[j], o);
        // If "-t" is a valued option, "-t -h" makes "-h" its value, not a call for help.
        if (j < argc - 1 && valued)
            ++j;
        else if (!std::strcmp(argv[j], "-h") || !std::strcmp(argv[j], "--help"))
            return true;
    }
    return false;
}

void report_unknown_option(const char* word, const char* usage)
{
    std::cout << "Unknown command line parameter: " << word << "\n" << usage;
}

void apply_options(int argc, char** argv, viewer_core& core, const char* usage, const std::function<bool(int& j)>& own)
{
    for (int j = 1; j < argc; ++j) {
        if (take_file_option(argc, argv, j, core.tree_file, core.descriptor_file_name, core.database_file,
                             core.clusters_file))
            continue;
        if (!own(j))
            report_unknown_option(argv[j], usage);
    }
}
