#ifndef APPCORE_PROGRAM_OPTIONS_H
#define APPCORE_PROGRAM_OPTIONS_H

// The command line of both graphical programs, read into their core: the
// options they read alike, the help, and unknown words reported, never fatal.

#include <functional>
#include <vector>

class viewer_core;

// When argv[j] is "-t", "-d", "-v" or "-c" with a word after it, that word
// becomes the tree, descriptor, database or clusters file; "-vs" with a word
// after it (the ini file, read already) is passed over. True when argv[j] was
// one of them: j is then at its value.
bool take_file_option(int argc, char** argv, int& j, const char*& tree_file, const char*& descriptor_file_name,
                      const char*& database_file, const char*& clusters_file);

// Whether "-h" or "--help" stands among the words, not as the value of one of
// the options that take a value.
bool asks_for_help(int argc, char** argv, const std::vector<const char*>& valued_options);

// "Unknown command line parameter: " and the word, then the usage text, on standard output.
void report_unknown_option(const char* word, const char* usage);

// Walks the words 1 to argc-1 once: the file options go to core's files,
// own is asked about every other word (it returns whether the word is one of
// the program's, moving j past a value it takes), and what is neither is
// reported with the usage text.
void apply_options(int argc, char** argv, viewer_core& core, const char* usage, const std::function<bool(int& j)>& own);

#endif
