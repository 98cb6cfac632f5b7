// The machine facts of a report, read from the real (Wine) system, and the log file on real
// Win32 files: shared opening, the folder fallback and a whole report built from live values.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "faultline/internal/internal_warning.h"
#include "faultline/log/log_file.h"
#include "faultline/options/options.h"
#include "faultline/report/report_environment.h"
#include "faultline/report/report_text.h"

namespace {

std::string TempDir(const char* name) {
  // GetTempPathA ends its result with a backslash, so the name is appended directly.
  char buf[MAX_PATH + 1];
  GetTempPathA(MAX_PATH, buf);
  std::string dir = std::string(buf) + name;
  // A failure because the folder already exists is ignored, so reruns reuse it.
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

TEST(ReportEnvironment, QueriesGiveSaneValues) {
  PrepareReportEnvironment();
  const TReportEnvironment e = QueryReportEnvironment();
  EXPECT_FALSE(e.ComputerName.empty());
  // 15 characters is the NetBIOS limit on computer names.
  EXPECT_LE(e.ComputerName.size(), 15u);
  EXPECT_FALSE(e.UserName.empty());
  EXPECT_EQ(e.UserName.find('\0'), std::string::npos);
  // More than 16 MiB: 16ull << 20 is 16,777,216 bytes.
  EXPECT_GT(e.TotalMemory, 16ull << 20);
  EXPECT_LE(e.FreeMemory, e.TotalMemory);
  EXPECT_TRUE(e.DiskKnown);
  EXPECT_GT(e.TotalDisk, 0u);
  EXPECT_LE(e.FreeDisk, e.TotalDisk);
  EXPECT_GT(e.UpTimeMs, 0u);
  EXPECT_FALSE(e.Processor.empty());
  EXPECT_NE(e.Processor, "Unknown processor");
  if (e.ScreenWidth > 0) {
    EXPECT_GT(e.BitsPerPixel, 0);
  }
  EXPECT_EQ(e.OsName.rfind("Microsoft Windows ", 0), 0u) << e.OsName;
  // The system's own name for itself ("Microsoft Windows 7" under Wine, "Windows 10 Pro" on a
  // real one) begins with ours, past the maker's name. (Windows 11 still calls itself 10 there.)
  char product[256] = {};
  DWORD size = sizeof product;
  // Checked only below build 22000, where the registry's ProductName is still comparable.
  if (e.BuildNumber < 22000 &&
      RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion", "ProductName",
                   RRF_RT_REG_SZ, nullptr, product, &size) == ERROR_SUCCESS) {
    // Strips a leading "Microsoft ", which is 10 characters, from either text before comparing
    // prefixes.
    auto withoutMaker = [](std::string s) { return s.rfind("Microsoft ", 0) == 0 ? s.substr(10) : s; };
    EXPECT_EQ(withoutMaker(product).rfind(withoutMaker(e.OsName), 0), 0u) << product << " / " << e.OsName;
  }
  EXPECT_GT(e.BuildNumber, 0u);
  EXPECT_FALSE(e.Language.empty());
  EXPECT_TRUE(e.NetworkKnown);
  for (const TNetworkAdapter& a : e.Adapters) EXPECT_LE(a.DnsServers.size(), 2u);
  const TNetworkTexts n = NetworkTexts(e);
  if (!e.Adapters.empty()) {
    // Each adapter's address takes 15 characters and neighbours are separated by 3, so two
    // adapters give 15*2 + 3 = 33.
    EXPECT_EQ(n.IpAddress.size(), 15u * e.Adapters.size() + 3 * (e.Adapters.size() - 1)) << n.IpAddress;
    EXPECT_EQ(n.Dhcp.substr(0, 2) == "ON" || n.Dhcp.substr(0, 3) == "OFF", true) << n.Dhcp;
  }
}

TEST(ReportEnvironment, ProcessFactsAndTime) {
  EXPECT_TRUE(IsConsoleProgram());
  const TWebApplicationFacts f = QueryWebApplicationFacts(false);
  EXPECT_FALSE(f.ExportsHttpExtensionProc);
  EXPECT_FALSE(IsWebApplication(f));
  // Setting REQUEST_METHOD alone makes the process count as a web application. It is cleared right
  // after so later tests see a normal program.
  SetEnvironmentVariableA("REQUEST_METHOD", "GET");
  EXPECT_TRUE(IsWebApplication(QueryWebApplicationFacts(false)));
  SetEnvironmentVariableA("REQUEST_METHOD", nullptr);
  // Local offsets run from UTC-12 to UTC+14.
  const int tz = LocalTimeZoneHours();
  EXPECT_GE(tz, -12);
  EXPECT_LE(tz, 14);
  const TDateParts now = DecodeDateTime(LocalNow());
  EXPECT_GE(now.Year, 2020);
  char exe[MAX_PATH + 1];
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  EXPECT_EQ(FileDescriptionOf(exe), "");  // the test program has no version resource
  char kernel[MAX_PATH + 1];
  GetSystemDirectoryA(kernel, MAX_PATH);
  const std::string kernel32 = std::string(kernel) + "\\kernel32.dll";
  const std::string version = FileVersionOf(kernel32);
  // A file version has four numbers, hence three dots.
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;
}

TEST(ReportEnvironment, WholeReportFromLiveValuesGoesThroughTheLog) {
  TReportData d;
  d.StartDate = d.ExceptionDate = LocalNow();
  d.TimeZoneHours = LocalTimeZoneHours();
  d.Environment = QueryReportEnvironment();
  d.ApplicationName = "report_env_test.exe";
  d.ExceptionType = "EAccessViolation";
  d.ExceptionMessage = "Access violation";
  d.ExceptionAddress = 0x00401000;
  d.ConsoleProgram = IsConsoleProgram();
  TReportLayout layout;
  layout.Texts = DefaultCustomizedTexts();
  // Thread priorities are stubbed to 0 so the report does not depend on live threads.
  layout.ReadThreadPriority = [](uint32_t) { return 0; };
  const TReportTexts t = BuildReportText(d, layout);
  // A console program's report has no section on active controls.
  EXPECT_EQ(t.Report.find("Active Controls"), std::string::npos);

  const std::string name = TempDir("flf_env") + "\\env.flf";
  // Deleting first ensures the file holds only this report, which the count of 1 below relies on.
  DeleteFileA(name.c_str());
  {
    TLogFile log(name, false);
    log.AddReport(t.Report, 32);
    log.Save();
    // While the log is held open, another reader (a second process) can still open it.
    HANDLE other = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    CloseHandle(other);
  }
  // The second argument true opens the existing log for reading.
  TLogFile back(name, true);
  ASSERT_EQ(back.ReportCount(), 1);
  EXPECT_EQ(back.FieldValue("4.1", 0), d.Environment.ComputerName);
  // The report stores the message with a final period added.
  EXPECT_EQ(back.FieldValue("2.5", 0), "Access violation.");
}

TEST(ReportEnvironment, LogFallsBackToTheUserProfile) {
  const std::string dir = TempDir("flf_fallback");
  const std::string blocker = dir + "\\blocker";
  // "blocker" is a file, so no folder can be made beneath it and the log cannot be created there.
  HANDLE h = CreateFileA(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  char profile[1024];
  ASSERT_GT(GetEnvironmentVariableA("UserProfile", profile, sizeof profile), 0u);
  TLogFile log(blocker + "\\prog.flf", false);
  // The fallback goes under UserProfile\Faultline, then the executable's base name, keeping the
  // log's file name.
  EXPECT_EQ(log.FileName(), std::string(profile) + "\\Faultline\\report_env_test\\prog.flf");
}

TEST(ReportEnvironment, WarningsReachTheDebuggerOutput) {
  // Installing the output sets the debugger hook. The warning's text is still kept as the last
  // warning.
  InstallInternalWarningOutput();
  EXPECT_NE(InternalWarningHooks().DebuggerOutput, nullptr);
  InternalWarning(eeLogError, 0x401000, "[Log] test");
  EXPECT_EQ(LastInternalWarning().Text, "[Log] test");
}

}  // namespace
