#pragma once
// A server's start-up on the smallest site: one mapping of a folder with
// hello.txt, logs and temp folders of its own, and a free port.
#include "tests/e2e/site_fixture.h"

namespace kelvo::test {

class StartupTest : public SiteTest {
protected:
    void SetUp() override { BuildSite("hello\n"); }
};

}  // namespace kelvo::test
