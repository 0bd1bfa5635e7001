// crawler: renders random views of training images and appends either id
// clusters (-C) or raw descriptors (-D) to one output file, which several
// crawlers may share.

#include "crawler/pic_randomizer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage(const char* name)
{
    std::printf("Usage: %s <options> [-] [<image1> <image2> ... ]\n"
                " -n <number of views>\n"
                " -r <min view rate>\n"
                " -C <output file>     file to write quantized descriptors to.\n"
                " -D <file>            write descriptors without quantization to <file>\n"
                " -v <database>        database to load the tree from.\n"
                " -t <tree file>       load tree from file\n"
                "If %s is invoked with the argument '-', file names are read from stdin, one per line.\n",
                name, name);
    return -1;
}

bool takes_value(const char* arg)
{
    static const char* const options[] = {"-n", "-D", "-C", "-v", "-t", "-r"};
    for (const char* o : options)
        if (std::strcmp(arg, o) == 0)
            return true;
    return false;
}

}

int main(int argc, char** argv)
{
    pic_randomizer crawler;
    std::vector<std::string> names;
    bool from_stdin = false;

    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (i + 1 < argc && takes_value(arg)) {
            const char* value = argv[++i];
            switch (arg[1]) {
            case 'n':
                crawler.nb_views = std::atoi(value);
                break;
            case 'r':
                crawler.min_view_rate = float(std::atof(value));
                break;
            case 'D':
                crawler.descriptors_only = true;
                crawler.output_file = value;
                break;
            case 'C':
                crawler.output_file = value;
                break;
            case 'v':
                crawler.database = value;
                break;
            case 't':
                crawler.tree_file = value;
                break;
            }
        } else if (std::strcmp(arg, "-") == 0) {
            from_stdin = true;
        } else if (arg[0] == '-') {
            return usage(argv[0]);
        } else {
            names.push_back(arg);
        }
    }

    if (!crawler.output_file) {
        std::puts("Please specify either -C <output file> or -D <output file>.");
        return usage(argv[0]);
    }

    if (from_stdin) {
        std::string line;
        while (std::getline(std::cin, line) && !line.empty())
            names.push_back(line);
    }

    // A block that could not be appended leaves the output short: the run
    // goes on with the next image but does not end as a success.
    bool all_written = true;
    for (const std::string& name : names) {
        if (!crawler.load_image(name.c_str()))
            continue;
        std::printf("%s\n", name.c_str());
        if (!crawler.run())
            all_written = false;
    }
    return all_written ? 0 : -2;
}
