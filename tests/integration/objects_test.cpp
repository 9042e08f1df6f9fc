// The built externals inside the real Pd: loading, the inlets and outlets of
// every variant, and what Pd does with a message it must refuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"

namespace {

using integration::plugins;
using integration::scratch;

TEST(PdLoading, BothLibrariesLoadOnceEachAndPdPrintsNoError) {
    const std::string dir = scratch("loading");
    pd::Patch p;
    // Several objects of each class: the library is loaded, and its banner
    // posted, only for the first.
    for (const char *o : {"ovelpan~", "oveldec~ quad", "ovelpan~ 3", "oveldec~ oct", "ovelpan~ 2"})
        p.obj(o);
    const int lb = p.obj("loadbang");
    p.connect(lb, 0, p.msg("; pd quit"), 0);
    p.save(dir + "/load.pd");

    const pd::Run r = pd::run({plugins()}, {dir + "/load.pd"});
    ASSERT_TRUE(r.quit_cleanly()) << r.console;
    EXPECT_EQ(r.count_starting("[ovelpan~] v. 1 (2015) for Pd"), 1) << r.console;
    EXPECT_EQ(r.count_starting("[oveldec~] v. 1 (2015) for Pd"), 1) << r.console;
    EXPECT_EQ(r.problems(), std::vector<std::string>{}) << r.console;
}

}  // namespace
