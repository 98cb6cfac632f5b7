#pragma once
// What the reader's commands take in: a log file, or the report archive a delivery sends (a
// gzip-compressed tar holding the log copy and perhaps a screenshot, the XML copy, the last web
// page and files the program added).
#include <functional>
#include <string>
#include <string_view>

struct TArchiveExtras {
  std::string ScreenshotName;  // the entry's name, empty when the archive holds no screenshot
  std::string Screenshot;      // its bytes (PNG)
};

// Calls sink for every stored report of the file, oldest first: a log is read a piece at a time;
// an archive is unpacked in memory and the reports of every log inside it are passed in the order
// of the entries. extras (when given) receives the archive's screenshot. Throws std::exception
// (ELogFileError, or a runtime_error naming a damaged archive: one that does not unpack, unpacks
// to more than 256 MB or whose tar is cut short).
void ForEachInputReport(const std::string& path, const std::function<void(std::string&& report)>& sink,
                        TArchiveExtras* extras = nullptr);

// The same for the bytes of a report archive held in memory; name stands for it in messages.
void ForEachArchiveReport(std::string_view archive, const std::string& name,
                          const std::function<void(std::string&& report)>& sink, TArchiveExtras* extras = nullptr);

// Why the file is not one that holds reports, as a phrase that follows the file's name ("is not
// a log: ..."); empty when it is one. A log opens with the banner that opens every report
// ("Faultline " and the version of the code that wrote it) and holds at least one report, each
// opening with it; an archive unpacks, and every log ForEachInputReport reads in it is such a
// log. Reads the file through. Throws ELogFileError when it cannot be read.
std::string ReportFileProblem(const std::string& path);
// The same for the bytes of a report archive held in memory.
std::string ArchiveProblem(std::string_view archive);

// Whether the file starts like a gzip file.
bool IsArchiveFile(const std::string& path);
