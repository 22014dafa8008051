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
