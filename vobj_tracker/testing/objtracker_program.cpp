/*
 * Runs objtracker as a WindowProgram and judges from its output and window title whether it is
 * tracking.
 */
#include "vobj_tracker/testing/objtracker_program.h"

namespace morvane_test {

void install_assets(const TempDir& dir)
{
    // Files already in dir under the same names are replaced, so a repeated call does not throw.
    std::filesystem::copy(OBJTRACKER_ASSETS, dir.dir, std::filesystem::copy_options::recursive |
                                                          std::filesystem::copy_options::overwrite_existing);
}

ObjtrackerProgram::ObjtrackerProgram(const TempDir& dir, std::vector<std::string> args,
                                     const std::vector<std::string>& environment)
    : WindowProgram(dir, OBJTRACKER, "Vorade Vedura Dadezoz, ", std::move(args), environment)
{
}

bool ObjtrackerProgram::wait_running() const
{
    if (!wait_for("Ready. Press F1 for help.\n"))
        return false;
    // Matches only at the title's start.
    return wait_until([&] { return title().rfind("Vorade Vedura Dadezoz, Tarvik Ondel, ", 0) == 0; });
}

}
