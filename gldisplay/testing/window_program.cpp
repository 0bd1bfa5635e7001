/*
 * Runs a graphical program as a child process and drives its window through xdotool; the free
 * functions prepare files for such tests and count what the program left. The constructor sends
 * the child's output to hidden files in dir, and waiting means polling until a condition holds.
 * window() looks the window up once and title, click and later calls reuse its id. The child is
 * reaped exactly once, by wait() or else by the destructor, with pid telling which.
 */
#include "gldisplay/testing/window_program.h"

#include "morvane/kmeantree.h"
#include "morvane/testing/visual_db.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>

namespace morvane_test {

unsigned mismatched_files(const TempDir& dir)
{
    recognition_files(dir);
    std::unique_ptr<kmean_tree::node_t> tree(kmean_tree::load(dir.path("words.tree").c_str()));
    const unsigned words = unsigned(tree->count_leafs());
    // Asked for one word more than the tree has leaves, so that these clusters don't fit it: 101
    // words for a tree of 100.
    std::unique_ptr<id_cluster_collection> past(word_clusters(words + 1));
    EXPECT_TRUE(past->save(dir.path("other.clusters").c_str()));

    // A tree of a single leaf stands for another tree than words.tree. So other.db has an object
    // under a foreign tree, same.db one under the matching tree, and mixed.db the matching tree
    // with clusters that don't fit.
    kmean_tree::node_t leaf;
    leaf.id = 1;
    const struct {
        const char* name;
        const kmean_tree::node_t* tree;
        bool object, clusters;
    } dbs[] = {{"other.db", &leaf, true, false}, {"same.db", tree.get(), true, false},
               {"mixed.db", tree.get(), false, true}};
    for (const auto& d : dbs) {
        const std::string path = dir.path(d.name);
        opened(path);
        EXPECT_TRUE(d.tree->save_to_database(path.c_str()));
        morvane::sqlite_db db = connect(path);
        // The keypoint names obj_id 1, which relies on the Objects table being empty before this
        // insert.
        if (d.object)
            exec(db.get(), "insert into Objects (comment, flags) values ('thing', 1);"
                           "insert into Keypoints (obj_id, cid, img_id, u, v, scale, orient, patch) "
                           "values (1, 1, 1, 10, 10, 0, 0, zeroblob(1024));");
        if (d.clusters) {
            EXPECT_TRUE(past->save(db.get()));
        }
    }
    return words;
}

long long sql_count(const TempDir& dir, const std::string& sql)
{
    // The timeout lets the query wait up to 10 s for a lock held by the running program instead of
    // failing at once.
    ProcessResult r = runProcess(dir.dir, {"/usr/bin/sqlite3", "-cmd", ".timeout 10000", "visual.db", sql});
    EXPECT_EQ(r.status, 0) << r.err;
    // No output, as from a query without rows, gives -1; otherwise it must start with an integer,
    // or stoll throws.
    return r.out.empty() ? -1 : std::stoll(r.out);
}

int count_files(const std::string& dir, const std::string& prefix)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            ++n;
    return n;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

WindowProgram::WindowProgram(const TempDir& dir, const std::string& program, const std::string& title,
                             std::vector<std::string> args, const std::vector<std::string>& environment,
                             const std::string& folder)
    : dir(dir), program_name(std::filesystem::path(program).filename().string()), title_pattern(title)
{
    args.insert(args.begin(), program);
    out = dir.path("." + program_name + ".stdout");
    err = dir.path("." + program_name + ".stderr");
    // A run before this one in the folder left its output: gone before the
    // child starts, so that nothing waited for is found in it.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    ProcessOptions opt;
    // Qt wants a private runtime folder and warns when it has none.
    opt.environment.push_back("XDG_RUNTIME_DIR=" + dir.dir);
    opt.environment.insert(opt.environment.end(), environment.begin(), environment.end());
    // folder changes only where the child runs; its output files stay in dir.
    pid = start_process(folder.empty() ? dir.dir : folder, args, {"", out, err}, opt);
}

WindowProgram::~WindowProgram()
{
    if (pid <= 0)
        return;
    // Ended as a user would end it, so that a decoder it runs goes too; killed
    // when it does not end.
    kill(pid, SIGTERM);
    // waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it.
    if (!wait_until([&] { return waitpid(pid, 0, WNOHANG) == pid; }, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, 0, 0);
    }
}

bool WindowProgram::wait_for(const std::string& text) const
{
    return wait_until([&] { return printed(text); });
}

int WindowProgram::wait()
{
    int status = 0;
    // The poll that sees the end also fills status, since a reaped child can't be asked again.
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        ADD_FAILURE() << program_name << " did not end; its output:\n" << output();
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Keeps the destructor from signalling a pid that the system may have given to another
    // process.
    pid = -1;
    // An end by a signal, including the kill above, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string WindowProgram::window() const
{
    // A search that times out leaves the id empty, so the next call tries again.
    if (main_window.empty())
        wait_until([&] {
            // The $ binds to the program name only: a title need just begin with title_pattern,
            // but must equal the bare program name. Of several matches the first line is taken.
            std::string id = xdotool(dir, {"search", "--onlyvisible", "--pid", std::to_string(pid), "--name",
                                           "^(" + title_pattern + "|" + program_name + "$)"});
            main_window = id.substr(0, id.find('\n'));
            return !main_window.empty();
        });
    return main_window;
}

std::string WindowProgram::title() const
{
    std::string t = xdotool(dir, {"getwindowname", window()});
    return t.substr(0, t.find('\n'));
}

void WindowProgram::key_on(const std::string& w, const std::string& k) const
{
    // The key is sent without a window id and so goes to the focused window; the pointer is put
    // inside w for setups where focus follows it.
    xdotool(dir, {"mousemove", "--window", w, "20", "20"});
    xdotool(dir, {"key", "--delay", "20", k});
}

void WindowProgram::click(int x, int y) const
{
    xdotool(dir, {"mousemove", "--window", window(), std::to_string(x), std::to_string(y)});
    xdotool(dir, {"click", "1"});
}

std::string WindowProgram::find_window(const std::string& name) const
{
    // Not limited to this program's pid and not waited for: empty when no visible window has the
    // title. name is read as a regular expression.
    const std::string id = xdotool(dir, {"search", "--onlyvisible", "--name", "^" + name + "$"});
    return id.substr(0, id.find('\n'));
}

}
