// The status page as a browser shows it: headless Chromium loads it, runs
// its script (its fetch of /status included) and writes out the DOM.
#ifndef TESTS_E2E_CHROMIUM_H
#define TESTS_E2E_CHROMIUM_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tavro/setting_table.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

// The browser: the setting chromium (TAVRO_CHROMIUM), else chromium or
// chromium-browser on PATH; "" when there is none.
inline std::string FindChromium() {
  std::string given = tavro::settings::chromium();
  if (!given.empty()) return access(given.c_str(), X_OK) == 0 ? given : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char *name : {"chromium", "chromium-browser"}) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// The DOM of the page of the endpoint on port, once its script ran; the
// browser's profile and output go under dir.
inline ::testing::AssertionResult RenderedPage(const std::string &chromium, int port,
                                               const std::string &dir, std::string *dom) {
  std::string profile = dir + "chromium-profile";
  std::filesystem::create_directories(profile);
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   // Runs the page's script, its fetch of /status
                                   // included, before the page is written out.
                                   "--virtual-time-budget=5000", "--dump-dom"};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
  ChildProcess browser;
  std::string domFile = dir + "page.html";
  // Its own temporary files go into the test's folder, which goes with the test.
  if (!browser.Start(chromium, args, {{"TMPDIR", dir}}, domFile, dir + "chromium.err"))
    return ::testing::AssertionFailure() << "chromium did not start";
  if (browser.WaitExit(std::chrono::seconds(90)) != 0)
    return ::testing::AssertionFailure() << ReadFile(dir + "chromium.err");
  *dom = ReadFile(domFile);
  return ::testing::AssertionSuccess();
}

#endif
