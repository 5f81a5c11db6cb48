/*
 * Checks three separate things: the constant record that run::inner builds from the embedded
 * pages, the parser for three-number versions, and the stack of the thread on which
 * on_startup_thread runs its callable.
 */
#include "description/description.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

using namespace vostel_recorder_app_lib;

TEST(Description, HoldsTheConstantRecord) {
  const auto d = run::inner(pages::embedded_pages());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->product_name, "VOSTEL Divodovo");
  EXPECT_EQ(d->version, "0.1.24");
  EXPECT_EQ(d->identifier, "nl.vostel.recorder");
  EXPECT_EQ(d->package.version.text(), "0.1.24");
  EXPECT_EQ(d->package.build_package_name, "vostel-recorder-app");
  ASSERT_EQ(d->windows.size(), 1u);
  const auto& main = d->windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "VOSTEL Divodovo");
  EXPECT_EQ(std::tuple(main.width, main.height, main.min_width, main.min_height),
            std::tuple(440, 760, 320, 600));
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.skip_taskbar);
  EXPECT_EQ(
      d->policy,
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
      "object-src 'none'; base-uri 'self'");
  EXPECT_EQ(d->window_icon.size(), 4096u);
  // Compares addresses, not contents: embedded_pages() has to hand out one lasting object, and the
  // record has to point at it.
  EXPECT_EQ(d->pages, &pages::embedded_pages());
}

TEST(Description, SemanticVersions) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"0.1.24", true},
                                         {"10.0.0", true},
                                         {"0.1", false},
                                         {"0.1.24-beta", false},
                                         {"0.1.24+build", false},
                                         {"01.1.2", false},
                                         {"0.1.x", false},
                                         {"", false}}) {
    // Exactly three plain numbers pass. A missing part, a suffix, a letter or a leading zero as in
    // 01.1.2 gives no value, while a lone 0 is a valid part.
    EXPECT_EQ(parse_semantic_version(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(Description, StartupThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The callable writes to a local of this test by reference, so it must have finished before
  // on_startup_thread returns.
  ASSERT_TRUE(run::on_startup_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
