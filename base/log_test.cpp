/*
 * Checks the logging facade from filter text to captured lines. A table of filter texts drives the
 * threshold rules, and further tests cover rejected texts, the fallbacks for bad settings and the
 * escaping of echoed values. The last tests use the process-wide filter through Capture, which
 * puts the earlier one back when it ends, so they leave no setting behind for others. The closed
 * standard error case runs in a child process, because it changes signal handling and replaces a
 * descriptor.
 */
#include "base/log.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

namespace logging {
namespace {

struct FilterCase {
  const char* text;
  const char* target;
  Level expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in FilterCase's namespace;
// without it a failing case would be shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << '"' << c.text << "\" for " << c.target; }

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, ThresholdForTarget) {
  const FilterCase& c = GetParam();
  auto filter = Filter::parse(c.text);
  // ASSERT rather than EXPECT, since the next line dereferences the optional.
  ASSERT_TRUE(filter.has_value()) << c.text;
  EXPECT_EQ(filter->threshold(c.target), c.expected) << c.text << " / " << c.target;
}

// The table relies on the default staying info when a text names only targets, as in the
// "network_stats" row, where the directive does not apply.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(FilterCase{"", "client", Level::info}, FilterCase{"info", "client", Level::info},
                      FilterCase{"DEBUG", "server", Level::debug}, FilterCase{"warn", "network::tcp", Level::warn},
                      FilterCase{"info,network::tcp=debug", "network::tcp", Level::debug},
                      FilterCase{"info,network::tcp=debug", "network", Level::info},
                      FilterCase{"info,network::tcp=debug", "client", Level::info},
                      // a target covers the modules below it, at a module boundary only
                      FilterCase{"network=trace", "network::tcp", Level::trace},
                      FilterCase{"network=trace", "network_stats", Level::info},
                      // the most specific target wins, whatever the order
                      FilterCase{"network::tcp=error,network=debug", "network::tcp", Level::error},
                      FilterCase{"network::tcp=error,network=debug", "network::stream", Level::debug},
                      // a bare target admits everything; a later directive for the same target wins
                      FilterCase{"server", "server", Level::trace},
                      FilterCase{"server=warn, server=debug", "server", Level::debug},
                      FilterCase{" error , client = off ", "client", Level::off},
                      FilterCase{"error,,", "client", Level::error}));

TEST(Filter, MalformedTextsAreRejected) {
  // In turn: an empty target, an unknown level, a second '=' left in the level, one bad directive
  // after a good one, an empty level, and a blank inside a name.
  for (const char* text : {"=info", "client=loud", "client=info=debug", "info,!!", "client =", "a b"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(Filter, AdmitsAndMostVerbose) {
  auto filter = *Filter::parse("warn,network::tcp=debug");
  EXPECT_TRUE(filter.admits(Level::error, "client"));
  EXPECT_TRUE(filter.admits(Level::warn, "client"));
  EXPECT_FALSE(filter.admits(Level::info, "client"));
  EXPECT_TRUE(filter.admits(Level::debug, "network::tcp"));
  EXPECT_FALSE(filter.admits(Level::trace, "network::tcp"));
  // Off has the highest value, 5, so a plain comparison with the debug threshold, 1, would admit
  // it; admits() excludes it explicitly.
  EXPECT_FALSE(filter.admits(Level::off, "network::tcp"));
  EXPECT_EQ(filter.most_verbose(), Level::debug);
}

TEST(ConsoleConfig, FromEnvironmentValues) {
  // Null stands for an unset variable, which is not an error and so gives no warning.
  auto absent = console_config(nullptr, nullptr);
  EXPECT_EQ(absent.filter.threshold("client"), Level::info);
  EXPECT_EQ(absent.style, Style::automatic);
  EXPECT_TRUE(absent.warnings.empty());

  auto set = console_config("error,client=trace", "never");
  EXPECT_EQ(set.filter.threshold("server"), Level::error);
  EXPECT_EQ(set.filter.threshold("client"), Level::trace);
  EXPECT_EQ(set.style, Style::never);
  EXPECT_TRUE(set.warnings.empty());

  // An unparsable filter falls back to the default with exactly one warning.
  auto bad = console_config("client=loud", "always");
  EXPECT_EQ(bad.filter.threshold("client"), Level::info);
  EXPECT_EQ(bad.style, Style::always);
  // ASSERT stops the test here if the list is empty, before the next line indexes it.
  ASSERT_EQ(bad.warnings.size(), 1u);
  EXPECT_NE(bad.warnings[0].find("client=loud"), std::string::npos);

  auto bad_style = console_config(nullptr, "rainbow");
  EXPECT_EQ(bad_style.style, Style::automatic);
  EXPECT_EQ(bad_style.warnings.size(), 1u);
}

// Values from the environment are echoed in warnings: they must neither reach the terminal raw (escape sequences,
// newlines that fake log lines) nor make one line as long as themselves.
TEST(ConsoleConfig, EchoedValuesAreEscapedAndCut) {
  struct Case {
    std::string value;
    const char* shown;
  };
  // '~' is 0x7E, the last byte that is not escaped, so each input byte yields one output character
  // and the cut length can be checked exactly.
  const std::string long_value(100'000, '~');
  // Each value is invalid both as a filter and as a style, which lets the loop pass it for both
  // variables. The long value has no expected text here and is compared after the loop.
  const Case cases[] = {
      {"client=loud", "\"client=loud\""},
      {"a\nINFO fake line", "\"a\\nINFO fake line\""},
      {"\x1b[31mred\x1b[0m\t\r", "\"\\x1b[31mred\\x1b[0m\\t\\r\""},
      {"quote\" and \\ \x7f\xc3\xa9", "\"quote\\\" and \\\\ \\x7f\\xc3\\xa9\""},
      {long_value, nullptr},
  };
  for (const Case& c : cases) {
    // Shortened so that a failure message does not carry all 100,000 characters.
    SCOPED_TRACE(c.value.substr(0, 40));
    const std::string quoted = quote_for_log(c.value);
    for (char ch : quoted) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << static_cast<int>(ch);
    if (c.shown != nullptr) {
      EXPECT_EQ(quoted, c.shown);
    }
    auto config = console_config(c.value.c_str(), c.value.c_str());
    // One warning from the filter and one from the style, and both must contain the escaped form.
    ASSERT_EQ(config.warnings.size(), 2u);
    for (const std::string& warning : config.warnings) EXPECT_NE(warning.find(quoted), std::string::npos);
  }
  const std::string cut = quote_for_log(long_value);
  // The quotes enclose exactly the 200 bytes kept; the note with the full size stands outside
  // them.
  EXPECT_EQ(cut, "\"" + std::string(max_quoted_bytes, '~') + "\"... (100000 bytes)");
}

// A closed standard error must cost the lines written to it, not the process (SIGPIPE's default is to end it).
TEST(LoggingDeathTest, ClosedStandardErrorDoesNotEndTheProcess) {
  // The default SIGPIPE action is restored first, so that surviving proves init_from_env ignores
  // the signal and not that it was already ignored. Closing the read end before standard error is
  // pointed at the pipe leaves it without a reader, so writing to it fails. Exit code 3 marks a
  // failed setup, and code 0 is reached only if both writes return.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        init_from_env();
        int fds[2];
        if (pipe(fds) != 0) std::_Exit(3);
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        write_unfiltered(Level::warn, "logging", "nobody reads this");
        write_unfiltered(Level::error, "logging", "nor this");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Logging, EnabledFollowsTheCurrentFilterAndCaptureSeesLines) {
  Capture capture(*Filter::parse("warn,network::tcp=debug"));
  // The most verbose level is debug, 1. Info, 2, passes that first compare and is refused by the
  // warn threshold for "client"; trace, 0, below, is refused by the compare alone.
  EXPECT_FALSE(enabled(Level::info, "client"));
  EXPECT_TRUE(enabled(Level::debug, "network::tcp"));
  EXPECT_FALSE(enabled(Level::trace, "network::tcp"));

  info("client", "hidden {}", 1);
  debug("network::tcp", "Player accepted with peer channel: {}", 7);
  error("server", "boom");
  // Comparing the whole list also proves that the hidden line was not recorded. The message is
  // stored without the target prefix that the console adds.
  EXPECT_EQ(capture.lines(), (std::vector<Line>{{Level::debug, "network::tcp", "Player accepted with peer channel: 7"},
                                                {Level::error, "server", "boom"}}));
  EXPECT_TRUE(capture.contains("peer channel"));
}

TEST(Logging, CaptureRestoresThePreviousFilter) {
  // Taken from whatever filter is current instead of assuming info, so the test does not depend on
  // what ran before it.
  Level before = current_filter().threshold("client");
  {
    Capture capture(*Filter::parse("trace"));
    EXPECT_TRUE(enabled(Level::trace, "client"));
  }
  // Must come after the inner scope, since the capture's destructor is what restores the filter.
  EXPECT_EQ(current_filter().threshold("client"), before);
}

}  // namespace
}  // namespace logging
