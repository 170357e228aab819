// Time per frame and bytes written per key press for the tool configurator itself at 200×60:
// a generated catalog of 120 package tools in three profession views, the frame rendered from
// the app, diffed with the previous one and encoded into the one write the terminal gets. One
// key press is `j` (the cursor one tool down). Not a test: it prints medians.
//
//   build/bench/tool_configurator_bench [key presses per round=2000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "terminal/screen.h"
#include "tools/tool_configurator_keys.h"
#include "tools/tool_configurator_render.h"

using namespace kiv;
using namespace kiv::tools;

namespace {

/// A terminal that only counts what is written.
class CountingTerminal : public terminal::Terminal {
 public:
  Result<terminal::Size> size() override { return terminal::Size{200, 60}; }
  Result<terminal::TerminalInput> read(std::optional<std::chrono::milliseconds>) override { return terminal::TerminalInput{}; }
  Result<void> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  Result<void> enter_raw_mode() override { return {}; }
  Result<void> leave_raw_mode() override { return {}; }
  Result<void> restore_raw_mode() override { return {}; }
  std::size_t written = 0;
};

std::string generated_catalog() {
  std::string tools;
  std::string ids;
  for (int i = 0; i < 120; ++i) {
    tools += fmt::format(R"({}{{"id": "tool-{:03}", "name": "Tool {}", "description": "What tool {} does, in a few words", "default": {}, "dnf_packages": ["package-{}"]}})",
                         i == 0 ? "" : ",", i, i, i, i % 3 == 0 ? "true" : "false", i);
    ids += fmt::format(R"({}"tool-{:03}")", i == 0 ? "" : ",", i);
  }
  std::string subcategories = fmt::format(R"([{{"name": "Everything", "tools": [{}]}}])", ids);
  return fmt::format(
      R"({{"agents": [], "tools": [{}], "groups": [
        {{"id": "general", "name": "General", "subcategories": {}}},
        {{"id": "software-development", "name": "Software Development", "subcategories": {}}},
        {{"id": "operations-devops", "name": "Operations and DevOps", "subcategories": {}}}]}})",
      tools, subcategories, subcategories, subcategories);
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  auto catalog = read_tool_catalog(generated_catalog());
  if (!catalog) {
    std::fprintf(stderr, "%s\n", catalog.error().display().c_str());
    return 1;
  }
  auto model = build_configurator_model(std::move(*catalog), {});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().display().c_str());
    return 1;
  }
  std::vector<double> per_frame;
  std::vector<double> bytes_per_press;
  for (int round = 0; round < rounds; ++round) {
    ToolConfiguratorApp app = make_tool_configurator_app(*model, "/home/user/.config/kiv/config.toml", "catalog.json", 0);
    CountingTerminal counting;
    terminal::Screen screen(counting);
    (void)screen.draw([&](terminal::Frame& frame) { render_tool_configurator(frame, app); });
    counting.written = 0;
    auto start = std::chrono::steady_clock::now();
    for (int press = 0; press < presses; ++press) {
      // Down to the last tool, then back to the top, so every press moves the cursor.
      if (app.row_index + 1 >= 121) app.row_index = 1;
      handle_configurator_key(app, ConfiguratorKey::from_character(U'j'), nullptr);
      clamp_configurator_cursor(app);
      (void)screen.draw([&](terminal::Frame& frame) { render_tool_configurator(frame, app); });
    }
    double elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    per_frame.push_back(elapsed / presses);
    bytes_per_press.push_back(static_cast<double>(counting.written) / presses);
  }
  std::sort(per_frame.begin(), per_frame.end());
  std::sort(bytes_per_press.begin(), bytes_per_press.end());
  std::printf("tool configurator 200x60: median %.1f us per frame, %.0f bytes written per key press\n",
              per_frame[per_frame.size() / 2], bytes_per_press[bytes_per_press.size() / 2]);
  return 0;
}
