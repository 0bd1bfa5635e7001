// Scripts of the demo viewer and the scoring of its results: at given frame
// numbers a script prints notes, adds the view as an object and sets the
// object expected in view, against which every processed frame is scored.
//
// A script is a sequence of instructions: a frame number, a command ("echo",
// "add", "addH", "addF" or "check") and the rest of the command's line as its
// text. Words may stand on different lines; the text ends with its line.
#include "appcore/demo_viewer_core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

const char* const blanks = " \r\f\n\t\v";

bool is_blank(char c)
{
    return c != '\0' && std::strchr(blanks, c);
}

void trim(std::string& s)
{
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) {
        s.clear();
        return;
    }
    s.erase(s.find_last_not_of(blanks) + 1);
    s.erase(0, first);
}

bool no_object_expected(const std::string& gt)
{
    return gt.empty() || gt == "none";
}

}

bool demo_viewer_core::load_script(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const struct {
        const char* command;
        int type;
    } commands[] = {
        {"echo", script_instruction::ECHO}, {"add", script_instruction::ADD},   {"addH", script_instruction::ADD_H},
        {"addF", script_instruction::ADD_F}, {"check", script_instruction::CHECK},
    };
    size_t at = 0;
    int line = 1;
    const auto skip_blanks = [&] {
        for (; at < text.size() && is_blank(text[at]); ++at)
            line += text[at] == '\n';
    };
    const auto word = [&] {
        const size_t from = at;
        while (at < text.size() && !is_blank(text[at]))
            ++at;
        return text.substr(from, at - from);
    };
    for (;;) {
        skip_blanks();
        if (at == text.size())
            break;
        const int frame_line = line;
        const std::string frame = word();
        skip_blanks();
        if (at == text.size()) {
            std::cerr << path << ":" << frame_line << ": frame number " << frame << " without a command" << std::endl;
            break;
        }
        const std::string command = word();
        // The text is the rest of the command's line, the last one's too.
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string rest = text.substr(at, end - at);
        at = end;
        trim(rest);
        // The frame word's leading number, as atoi reads it, but never wrapped.
        errno = 0;
        const long k = std::strtol(frame.c_str(), nullptr, 10);
        if (errno == ERANGE || k < INT_MIN || k > INT_MAX) {
            std::cerr << path << ":" << frame_line << ": frame number out of range: " << frame << std::endl;
            continue;
        }
        int type = -1;
        for (const auto& c : commands)
            if (command == c.command)
                type = c.type;
        if (type < 0) {
            std::cerr << path << ": unknown instruction: " << command << std::endl;
            continue;
        }
        script[int(k)].push_back(script_instruction{type, rest});
    }
    return true;
}

void demo_viewer_core::script_exec(int k)
{
    if (!current) {
        if (no_object_expected(ground_truth)) {
            ++successful;
            ++true_neg;
        } else {
            ++wrong;
            ++false_neg;
        }
    } else if (current->get_comment() == ground_truth) {
        ++successful;
    } else {
        ++wrong;
        if (no_object_expected(ground_truth))
            ++false_pos;
    }

    // A paused source, or one without frame numbers, repeats k: its
    // instructions ran when it was first reached.
    if (k == last_scripted_frame)
        return;
    last_scripted_frame = k;
    auto it = script.find(k);
    if (it == script.end())
        return;
    for (const script_instruction& i : it->second) {
        switch (i.type) {
        case script_instruction::ECHO: std::cout << k << ": " << i.text << std::endl; break;
        case script_instruction::ADD: add_current_frame_to_db(i.text.c_str(), 0); break;
        case script_instruction::ADD_H: add_current_frame_to_db(i.text.c_str(), 1); break;
        case script_instruction::ADD_F: add_current_frame_to_db(i.text.c_str(), 2); break;
        case script_instruction::CHECK: ground_truth = i.text; break;
        }
    }
}
