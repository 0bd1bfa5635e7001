// Scripts of the demo viewer and the scoring of its results: at given frame
// numbers a script prints notes, adds the view as an object and sets the
// object expected in view, against which every processed frame is scored.
//
// A script is a sequence of instructions: a frame number, a command ("echo",
// "add", "addH", "addF" or "check") and the rest of the command's line as its
// text. Words may stand on different lines; the text ends with its line, and
// the last line must end with a line break.
#include "qtmorvane/vsview.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {

const char* const blanks = " \r\f\n\t\v";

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

bool VSView::load_script(const char* path)
{
    std::ifstream in(path);
    if (!in)
        return false;
    static const struct {
        const char* command;
        int type;
    } commands[] = {
        {"echo", script_instruction::ECHO}, {"add", script_instruction::ADD},   {"addH", script_instruction::ADD_H},
        {"addF", script_instruction::ADD_F}, {"check", script_instruction::CHECK},
    };
    while (in.good()) {
        std::string frame, command, text;
        in >> frame >> command;
        std::getline(in, text);
        trim(text);
        // A last line without its line break is not loaded.
        if (!in.good() || frame.empty() || command.empty())
            break;
        int type = -1;
        for (const auto& c : commands)
            if (command == c.command)
                type = c.type;
        if (type < 0) {
            std::cerr << path << ": unknown instruction: " << command << std::endl;
            continue;
        }
        script[std::atoi(frame.c_str())].push_back(script_instruction{type, text});
    }
    return true;
}

void VSView::script_exec(int k)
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
