/*
 * Joins arguments into one Windows command line and compares it with the exact expected text,
 * which needs no Windows call. Under Windows a second test hands such a line to the system's
 * splitter and compares the pieces with the original texts.
 */
#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace varnholt {
namespace {

TEST(WindowsCommandLine, QuotingRules) {
  struct Case {
    std::vector<CommandArg> args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"C:\\Games\\VarnholtClient.exe", true}, {"--fps", false}, {"0", false}},
       R"("C:\Games\VarnholtClient.exe" --fps 0)"},
      {{{"say \"hi\"", true}}, R"("say \"hi\"")"},
      {{{"C:\\dir\\", true}}, R"("C:\dir\\")"},
      {{{"a\\\"b", true}}, R"("a\\\"b")"},
      {{{"", true}, {"x", false}}, R"("" x)"},
      {{{"plain\\path", true}}, R"("plain\path")"},
      {{{"Žaidėjas", true}}, "\"Žaidėjas\""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_windows_command_line(c.args), c.expected);
}

}  // namespace
}  // namespace varnholt

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/text.h"

namespace varnholt {
namespace {

// The system's own splitter gives back exactly the texts that went in.
TEST(WindowsCommandLine, RoundTripThroughTheSystemSplitter) {
  // The first text stays a simple path because CommandLineToArgvW reads the program name by
  // different rules, without backslash escapes.
  const std::vector<std::string> texts = {"C:\\Games\\VarnholtClient.exe", "plain", "with space",
                                          "quote \" inside",  "trailing\\",   "two\\\\\" mixed\\",
                                          "",                 "Žaidėjas ąčę", "\\\\server\\share\\"};
  std::vector<CommandArg> args;
  for (const auto& t : texts) args.push_back({t, true});
  std::wstring line = to_wide(build_windows_command_line(args));
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(argc, static_cast<int>(texts.size()));
  for (int i = 0; i < argc; ++i) EXPECT_EQ(to_utf8(argv[i]), texts[static_cast<size_t>(i)]) << i;
  LocalFree(argv);
}

}  // namespace
}  // namespace varnholt
#endif
