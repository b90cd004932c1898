/*
 * Runs small WebAssembly text modules through a ModHost taken from a test context, and checks what
 * reaches the log and what is refused. Helpers build a module around an argument buffer, encode
 * the arguments and run the export, folding instantiation errors and traps into one string that is
 * empty on success. The last test calls the logger entry point directly, without a module.
 */
#include "game/modding/mod_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "game/modding/modding.h"

namespace modding {
namespace {

// A mod that writes its argument buffer at offset 16 and calls mod_log with it; `bytes` is the buffer as a data
// string, `offset`/`length` what it passes.
std::string module_text(const std::string& bytes, std::uint32_t offset, std::uint32_t length) {
  // The offset and length need not match the data, so a case can point outside the single page of
  // memory.
  return R"((module
  (import "voxel_engine_types::Logger" "mod_log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) ")" +
         bytes + R"(")
  (func (export "run") (call $log (i32.const )" +
         std::to_string(offset) + ") (i32.const " + std::to_string(length) + R"()))))";
}

// Level index and text as the guest encodes them: "\04\00\00\00" then the 64-bit length and the bytes.
std::string encode(std::uint32_t level, const std::string& text_escaped, std::uint64_t length) {
  auto hex = [](std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      // A backslash, two hex digits and the terminating null fill this exactly.
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "\\%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
      out += buffer;
    }
    return out;
  };
  // The length is given separately because an escaped text is longer than the bytes it stands for,
  // and because a case may claim a wrong length.
  return hex(level, 4) + hex(length, 8) + text_escaped;
}

class ModHostTest : public testing::Test {
 protected:
  ModHostTest() { side.flush(framework::InstallSystem::of<Modding>()); }

  // Runs the module's "run"; the trap text, or empty on success.
  std::string run(const std::string& text) {
    std::vector<std::uint8_t> wasm;
    auto parse_error = wasm::wat_to_wasm(text, &wasm);
    // The streamed part is evaluated only when the expectation fails, so the empty optional is not
    // dereferenced on success.
    EXPECT_FALSE(parse_error.has_value()) << *parse_error;
    auto host = side.get_mut<ModHost>();
    auto instance = host->instantiate(wasm);
    // An ASSERT cannot be used in a function that returns a value, hence the explicit return
    // below.
    EXPECT_TRUE(instance.has_value());
    if (!instance) return instance.error().text;
    auto result = host->call(*instance, "run");
    return result ? std::string() : result.error().text;
  }

  framework::Context side;
};

TEST_F(ModHostTest, OffersTheLoggerAtFunctionZero) {
  const auto& interfaces = side.get<ModHost>()->interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].name, "voxel_engine_types::Logger");
  ASSERT_EQ(interfaces[0].functions.size(), 1u);
  EXPECT_EQ(interfaces[0].functions[0].name, "mod_log");
  EXPECT_EQ(interfaces[0].functions[0].index, 0u);
}

TEST_F(ModHostTest, ModLinesReachTheLogAtTheirLevel) {
  struct Case {
    std::uint32_t level;
    std::string text;
    logging::Level expected;
  };
  const Case cases[] = {{4, "abc", logging::Level::error}, {0, "abc", logging::Level::trace},
                        {2, "", logging::Level::info}, {3, "\\c3\\a9t\\c3\\a9", logging::Level::warn}};
  for (const Case& c : cases) {
    logging::Capture capture(*logging::Filter::parse("trace"));
    // The module needs the escaped form, but the log must hold the decoded bytes. Here that is 2 +
    // 1 + 2 = 5 bytes, so the buffer length passed is 12 + 5 = 17.
    const std::string text = c.text == "\\c3\\a9t\\c3\\a9" ? "\xc3\xa9t\xc3\xa9" : c.text;
    const std::string args = encode(c.level, c.text, text.size());
    EXPECT_EQ(run(module_text(args, 16, static_cast<std::uint32_t>(12 + text.size()))), "");
    EXPECT_THAT(capture.lines(), testing::ElementsAre(logging::Line{c.expected, "modding", text})) << c.level;
  }
}

TEST_F(ModHostTest, RefusedCallsTrapAndLogNothing) {
  struct Case {
    const char* what;
    std::string module;
    std::string trap_fragment;
  };
  // A full buffer is a 4-byte level, an 8-byte length and the text: 15 bytes for "abc", 14 for two
  // bytes. "short text" claims 9 bytes where 2 follow, and "short level" passes 1 byte of the 4
  // needed. Memory is one page of 65536 bytes, so 65530 + 15 = 65545 runs past its end and 70000
  // starts beyond it.
  const Case cases[] = {
      {"level 5", module_text(encode(5, "abc", 3), 16, 15), "variant index 0 <= i < 5"},
      {"bad UTF-8", module_text(encode(1, "\\ff\\fe", 2), 16, 14), "UTF-8"},
      {"short text", module_text(encode(1, "ab", 9), 16, 14), "unexpected end"},
      {"short level", module_text("\\01", 16, 1), "unexpected end"},
      {"buffer past the memory", module_text(encode(1, "abc", 3), 65530, 15), "outside"},
      {"offset past the memory", module_text(encode(1, "abc", 3), 70000, 1), "outside"},
  };
  for (const Case& c : cases) {
    logging::Capture capture(*logging::Filter::parse("trace"));
    EXPECT_THAT(run(c.module), testing::HasSubstr(c.trap_fragment)) << c.what;
    // Lines under other targets are allowed; only the mods' own target must stay silent.
    for (const logging::Line& line : capture.lines()) EXPECT_NE(line.target, "modding") << c.what;
  }
}

TEST_F(ModHostTest, ModulesImportingUnknownFunctionsAreRefused) {
  std::vector<std::uint8_t> wasm;
  // The text converts without error, so the refusal has to come from instantiation, where the
  // import is looked up.
  ASSERT_FALSE(wasm::wat_to_wasm(R"((module (import "env" "exit" (func (param i32)))))", &wasm).has_value());
  auto instance = side.get_mut<ModHost>()->instantiate(wasm);
  ASSERT_FALSE(instance.has_value());
  EXPECT_THAT(instance.error().text, testing::HasSubstr("unknown import env::exit"));
  // Two bytes do not even complete the four-byte magic number that opens a binary module.
  EXPECT_FALSE(side.get_mut<ModHost>()->instantiate({0x00, 0x61}).has_value());
}

TEST_F(ModHostTest, ExportsThatTakeOrReturnValuesAreNotCalled) {
  const char* modules[] = {
      R"((module (func (export "run") (param i32 i64))))",
      R"((module (func (export "run") (result i32) (i32.const 7))))",
  };
  // Instantiation is still expected to succeed, as run() checks; the refusal comes from the call.
  for (const char* text : modules) EXPECT_THAT(run(text), testing::HasSubstr("takes or returns values")) << text;
}

TEST_F(ModHostTest, MemoriesAndTablesStayWithinTheirCaps) {
  // Memory is counted in pages of 64 KiB, so 5000 pages are 312.5 MiB; the table is counted in
  // elements.
  for (const char* text : {R"((module (memory 5000)))", R"((module (table 2000000 funcref)))"}) {
    std::vector<std::uint8_t> wasm;
    ASSERT_FALSE(wasm::wat_to_wasm(text, &wasm).has_value()) << text;
    auto instance = side.get_mut<ModHost>()->instantiate(wasm);
    ASSERT_FALSE(instance.has_value()) << text;
    EXPECT_THAT(instance.error().text, testing::HasSubstr("more than a mod may have")) << text;
  }
  // Growing past the cap, also up to a larger stated maximum, fails inside the mod (the grow answers -1) instead
  // of taking the memory; growing within it works.
  EXPECT_EQ(run(R"((module (memory 1)
    (func (export "run") (if (i32.ne (memory.grow (i32.const 5000)) (i32.const -1)) (then unreachable)))))"),
            "");
  // 1 + 4500 pages stay below the module's own maximum of 5000, so only the host's cap can make
  // this grow fail.
  EXPECT_EQ(run(R"((module (memory 1 5000)
    (func (export "run") (if (i32.ne (memory.grow (i32.const 4500)) (i32.const -1)) (then unreachable)))))"),
            "");
  EXPECT_EQ(run(R"((module (table 1 funcref)
    (func (export "run") (if (i32.ne (table.grow 0 (ref.null func) (i32.const 2000000)) (i32.const -1)) (then unreachable)))))"),
            "");
  // A successful grow answers the previous size, here 1 page; any other answer makes the module
  // trap.
  EXPECT_EQ(run(R"((module (memory 1)
    (func (export "run") (if (i32.ne (memory.grow (i32.const 100)) (i32.const 1)) (then unreachable)))))"),
            "");
}

TEST(ModLog, FunctionsOtherThanZeroFail) {
  // Twelve zero bytes decode as level 0 with an empty text, so only the function number can make
  // the second call fail.
  const std::byte args[12] = {};
  EXPECT_TRUE(call_logger(0, args).has_value());
  EXPECT_FALSE(call_logger(1, args).has_value());
}

}  // namespace
}  // namespace modding
