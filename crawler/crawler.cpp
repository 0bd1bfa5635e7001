// crawler: renders random views of training images and appends either id
// clusters (-C) or raw descriptors (-D) to one output file, which several
// crawlers may share.

#include "crawler/pic_randomizer.h"
#include "morvane/option_values.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Returns -1 so that callers can print the help and end with a failure status in one statement.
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

// Matches whole arguments, so "-n5" is not accepted. main switches on the second character of
// whatever passes here, so a new option needs both an entry in this list and a case there.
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
            double rate;
            switch (arg[1]) {
            case 'n':
                if (!morvane::read_int_value(value, 0, INT_MAX, &crawler.nb_views)) {
                    std::fprintf(stderr, "-n %s: the number of views must be a whole number from 0 to %d\n", value,
                                 INT_MAX);
                    return usage(argv[0]);
                }
                break;
            case 'r':
                if (!morvane::read_number_value(value, 0, 1, &rate)) {
                    std::fprintf(stderr, "-r %s: the minimum view rate must be a number from 0 to 1\n", value);
                    return usage(argv[0]);
                }
                crawler.min_view_rate = float(rate);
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
        // A blank line is skipped, not the end of the list: the names after it count too.
        std::string line;
        while (std::getline(std::cin, line))
            if (line.find_first_not_of(" \t\r\f\v") != std::string::npos)
                names.push_back(line);
    }

    // A block that could not be appended leaves the output short: the run
    // goes on with the next image but does not end as a success; nor does a
    // run of which no image could be read (each said why).
    bool all_written = true;
    int crawled = 0;
    for (const std::string& name : names) {
        if (!crawler.load_image(name.c_str()))
            continue;
        ++crawled;
        std::printf("%s\n", name.c_str());
        if (!crawler.run())
            all_written = false;
    }
    if (!names.empty() && crawled == 0)
        std::fprintf(stderr, "%s: nothing written: none of the images could be read\n", crawler.output_file);
    return all_written && (names.empty() || crawled > 0) ? 0 : -2;
}
