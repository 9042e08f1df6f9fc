// What a Pd user gets: the help patches open without a complaint, and an
// install lays out one folder from which Pd loads both objects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common.h"

namespace {

namespace fs = std::filesystem;
using integration::plugins;
using integration::scratch;

const std::vector<std::string> help_patches = {"oveldec~-help.pd", "ovelpan~-help.pd", "ovelbin~-help.pd"};

// Opens the patches in batch mode and quits once they are loaded.
pd::Run open_and_quit(const std::string &search, const std::vector<std::string> &patches) {
    // Pd takes the arguments after the first file name as files too.
    std::vector<std::string> args = {"-send", "pd quit"};
    args.insert(args.end(), patches.begin(), patches.end());
    return pd::run({search}, args);
}

TEST(HelpPatches, OpenInPdWithNoError) {
    for (const std::string &help : help_patches) {
        const std::string path = plugins() + "/" + help;
        ASSERT_TRUE(fs::exists(path)) << path << " was not copied beside the externals";
        const pd::Run r = open_and_quit(plugins(), {path});
        ASSERT_TRUE(r.quit_cleanly()) << help << "\n" << r.console;
        EXPECT_EQ(r.problems(), std::vector<std::string>{}) << help << "\n" << r.console;
        // Each help patch shows the panner and the decoder, so both libraries
        // load; the binaural one its own object too.
        EXPECT_EQ(r.count_starting("[ovelpan~] v. 1"), 1) << help << "\n" << r.console;
        EXPECT_EQ(r.count_starting("[oveldec~] v. 1"), 1) << help << "\n" << r.console;
        const bool binaural = help == "ovelbin~-help.pd";
        EXPECT_EQ(r.count_starting("[ovelbin~] v. 1"), binaural ? 1 : 0) << help << "\n" << r.console;
    }
}

TEST(Install, OneFolderWithBothExternalsAndHelpPatchesThatPdLoads) {
    const std::string prefix = scratch("install");
    const std::string cmd = std::string("\"") + OVEL_CMAKE_COMMAND + "\" --install \"" + OVEL_BINARY_DIR +
                            "\" --component ovel --prefix \"" + prefix + "\" > \"" + prefix + "/install.log\" 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const fs::path folder = fs::path(prefix) / "ovel";
    std::set<std::string> files;
    for (const auto &e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"oveldec~.pd_linux", "ovelpan~.pd_linux", "ovelbin~.pd_linux",
                                            "oveldec~-help.pd", "ovelpan~-help.pd", "ovelbin~-help.pd",
                                            "ovel2ambix~.pd_linux", "ambix2ovel~.pd_linux",
                                            "ovel2ambix~-help.pd", "ambix2ovel~-help.pd", "ovelrot~.pd_linux",
                                            "ovelrot~-help.pd", "ovelhead.pd", "ovelhead-help.pd",
                                            "ovelrig~.pd_linux", "ovelrig~-help.pd"}));

    // With the prefix on Pd's path the objects are [ovel/...]; with the
    // folder itself, their plain names, and the help patches open from it.
    pd::Patch p;
    const int pan = p.obj("ovel/ovelpan~ 3"), dec = p.obj("ovel/oveldec~ oct");
    for (int c = 0; c < 7; ++c) p.connect(pan, c, dec, c);
    p.save(prefix + "/prefixed.pd");
    const pd::Run r = open_and_quit(prefix, {prefix + "/prefixed.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.problems(), std::vector<std::string>{}) << r.console;
    EXPECT_EQ(r.count_starting("[ovelpan~] v. 1"), 1) << r.console;
    EXPECT_EQ(r.count_starting("[oveldec~] v. 1"), 1) << r.console;

    std::vector<std::string> helps;
    for (const std::string &h : help_patches) helps.push_back((folder / h).string());
    const pd::Run h = open_and_quit(folder.string(), helps);
    ASSERT_TRUE(h.quit_cleanly()) << h.console;
    EXPECT_EQ(h.problems(), std::vector<std::string>{}) << h.console;
    EXPECT_EQ(h.count_starting("[ovelpan~] v. 1"), 1) << h.console;

    const pd::Run c = open_and_quit(folder.string(), {(folder / "ovel2ambix~-help.pd").string(),
                                                      (folder / "ambix2ovel~-help.pd").string()});
    ASSERT_TRUE(c.quit_cleanly()) << c.console;
    EXPECT_EQ(c.problems(), std::vector<std::string>{}) << c.console;
    EXPECT_EQ(c.count_starting("[ovel2ambix~] v. 1"), 1) << c.console;
    EXPECT_EQ(c.count_starting("[ambix2ovel~] v. 1"), 1) << c.console;
}

}  // namespace
