// Options of a module: fields with their defaults, the default texts, copying, change
// notification and the log file name.
#include "faultline/options/options.h"

#include <utility>

namespace {

// One default per text index, in index order: DefaultCustomizedTexts copies entry i into slot i,
// so moving an entry changes what Text(i) and SetText(i, ...) refer to. Repeated words such as
// "Type" (32, 50) or "&OK" (14, 83) are separate slots, so each place can be customized alone. The
// bound is FaultTextCount, so more than 96 initializers fail to compile.
const char* const DefaultTextTable[FaultTextCount] = {
    "Information.",  // 0
    "Question.",  // 1
    "Error.",  // 2
    "An error has occurred during program execution.\r\nPlease read the following information for further details.",  // 3
    "General",  // 4
    "General Information",  // 5
    "Call Stack",  // 6
    "Call Stack Information",  // 7
    "Modules",  // 8
    "Modules Information",  // 9
    "CPU",  // 10
    "CPU Information",  // 11
    "Other",  // 12
    "Other Information",  // 13
    "&OK",  // 14
    "&Terminate",  // 15
    "&Restart",  // 16
    "&Details",  // 17
    "&Send this error via Internet",  // 18
    "&Attach a Screenshot image",  // 19
    "&Copy to Clipboard",  // 20
    "Go to the Support Page",  // 21
    "Application",  // 22
    "Start Date",  // 23
    "Name/Description",  // 24
    "Version Number",  // 25
    "Parameters",  // 26
    "Compilation Date",  // 27
    "Exception",  // 28
    "Date",  // 29
    "Address",  // 30
    "Module",  // 31
    "Type",  // 32
    "Message",  // 33
    "Active Controls",  // 34
    "Form Class",  // 35
    "Form Text",  // 36
    "Control Class",  // 37
    "Control Text",  // 38
    "Computer",  // 39
    "Name",  // 40
    "User",  // 41
    "Total Memory",  // 42
    "Free Memory",  // 43
    "Total Disk",  // 44
    "Free Disk",  // 45
    "System Up Time",  // 46
    "Processor",  // 47
    "Display Mode",  // 48
    "Operating System",  // 49
    "Type",  // 50
    "Build #",  // 51
    "Update",  // 52
    "Language",  // 53
    "Network",  // 54
    "IP Address",  // 55
    "Submask",  // 56
    "Gateway",  // 57
    "DNS 1",  // 58
    "DNS 2",  // 59
    "DHCP",  // 60
    "Custom Information",  // 61
    "Address",  // 62
    "Module",  // 63
    "Unit",  // 64
    "Class",  // 65
    "Procedure/Method",  // 66
    "Line",  // 67
    "Main",  // 68
    "Exception Thread",  // 69
    "Running Thread",  // 70
    "Calling Thread",  // 71
    "ID",  // 72
    "Priority",  // 73
    "Class",  // 74
    "Send.",  // 75
    "Message",  // 76
    "Resolving DNS...",  // 77
    "Connecting with server...",  // 78
    "Connected with server.",  // 79
    "Sending message...",  // 80
    "Request",  // 81
    "Please describe the steps to reproduce the error:",  // 82
    "&OK",  // 83
    "Handle",  // 84
    "Name",  // 85
    "Description",  // 86
    "Version",  // 87
    "Size",  // 88
    "Modified",  // 89
    "Path",  // 90
    "Registers",  // 91
    "Stack",  // 92
    "Memory Dump",  // 93
    "The message was sent successfully.",  // 94
    "Sorry, sending the message didn't work.",  // 95
};

// The default PageTemplate, with CRLF line ends; the <%HTML_TAG%> marker is kept as written, and
// nothing in this file replaces it.
const char* const DefaultPageTemplateText =
    "<html>\r\n"
    "  <head>\r\n"
    "  </head>\r\n"
    "  <body TopMargin=10 LeftMargin=10>\r\n"
    "    <table width=\"100%\" border=\"0\">\r\n"
    "      <tr>\r\n"
    "        <td nowrap>\r\n"
    "          <font face=\"Lucida Console, Courier\" size=\"2\">\r\n"
    "            <%HTML_TAG%>\r\n"
    "          </font>\r\n"
    "        </td>\r\n"
    "      </tr>\r\n"
    "    </table>\r\n"
    "  </body>\r\n"
    "</html>";

const char* const DefaultFreezeText = "The application seems to be frozen.";

// What CurrentFaultlineOptions asks for the running module's options; it is null until
// SetOwnOptionsSource sets it.
TOwnOptionsSource ownOptionsSource = nullptr;

// File name parts the Windows way: "\" and ":" end the directory part.
size_t NameStart(std::string_view path) {
  // Index just past the last "\" or ":", or 0 when there is none: "C:\App\prog.exe" gives 7 and
  // "C:prog" gives 2.
  size_t p = path.find_last_of("\\:");
  return p == std::string_view::npos ? 0 : p + 1;
}

size_t ExtStart(std::string_view path) {
  // Position of the extension's dot, or the size when the file name has none. A dot in the
  // directory part does not count: "C:\a.b\prog" gives 11, its size, so an extension is appended
  // instead of cutting the folder name.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < NameStart(path)) return path.size();
  return dot;
}

// ASCII-only lower-casing that does not depend on the locale; it lets the ".flf" check ignore
// case.
std::string LowerAscii(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

const char* const DefaultMailSender = "tarn-import@localhost";
// A public resolver that answers anyone; used only when none of the system's servers knows the
// domain.
const char* const DefaultMailFallbackDns = "8.8.8.8";

const TCustomizedTexts& DefaultCustomizedTexts() {
  // Built once, on the first call, as a function-local static and shared by every caller, Reset
  // included.
  static const TCustomizedTexts texts = [] {
    TCustomizedTexts t;
    for (int i = 0; i < FaultTextCount; ++i) t[i] = DefaultTextTable[i];
    return t;
  }();
  return texts;
}

const std::string& DefaultPageTemplate() {
  static const std::string text = DefaultPageTemplateText;
  return text;
}

// The Exception text joins both parts: message "boom" with unit "FaultReport" gives "boom
// (FaultReport)". AssertMessage and UnitName keep the two parts separate.
EAssertionFailed::EAssertionFailed(std::string message, std::string unitName)
    : Exception(message + " (" + unitName + ")"),
      assertMessage_(std::move(message)),
      unitName_(std::move(unitName)) {}

TFaultOptionsHooks& FaultOptionsHooks() {
  // Every hook pointer starts null, and each caller in this file checks its pointer before calling
  // it.
  static TFaultOptionsHooks hooks;
  return hooks;
}

// Replaces, one for one, the characters that Windows file names may not contain, so the length
// never changes: "PC:1" becomes "PC_1".
std::string CleanComputerName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return s;
}

// Trace: with baseName empty, modulePath "C:\App\prog.exe", logPath empty and logSections 0x30,
// the result is "C:\App\prog.flf". With logPath "D:\Logs" it is "D:\Logs\prog.flf". Adding bit
// 0x08 with computer "PC:1" gives "D:\Logs\prog_PC_1.flf".
std::string FaultLogFileName(std::string_view baseName, std::string_view modulePath,
                             std::string_view logPath, uint8_t logSections,
                             std::string_view computerName) {
  std::string base(baseName.empty() ? modulePath : baseName);
  // The base always ends in ".flf", replacing the file name's extension or appending one: "prog"
  // gives "prog.flf".
  base = base.substr(0, ExtStart(base)) + ".flf";

  std::string result;
  // A logPath whose own extension is ".flf" in any case, such as "D:\x\run.FLF", is already a full
  // file name and is used unchanged, apart from the computer-name step.
  if (LowerAscii(logPath.substr(ExtStart(logPath))) == ".flf") {
    result = logPath;
  } else {
    std::string folder;
    if (logPath.empty()) {
      // With no log path, the log goes in the base's folder; a bare name without "\" or ":" gives
      // an empty folder.
      folder = base.substr(0, NameStart(base));
    } else {
      folder = logPath;
      // folder is non-empty on this branch, so back() is valid, and the separator is added only
      // when missing.
      if (folder.back() != '\\') folder += '\\';
    }
    result = folder + base.substr(NameStart(base));
  }
  // Bit 0x08 inserts "_" and the cleaned computer name just before the extension, which every path
  // above ends with.
  if (logSections & 0x08) {
    size_t ext = ExtStart(result);
    result = result.substr(0, ext) + "_" + CleanComputerName(computerName) + result.substr(ext);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

TFaultModuleOptions::TFaultModuleOptions(std::string modulePath, bool publishShared)
    : publishShared_(publishShared), modulePath_(std::move(modulePath)) {
  // Virtual calls made during construction resolve to this class. So this Reset neither publishes
  // through the hook nor touches the freeze detector, even for a TFaultModuleOptionsEx.
  Reset();
  updateDepth_ = 0;
}

TFaultModuleOptions::~TFaultModuleOptions() = default;

// The base publishes nothing; TFaultModuleOptionsEx hands the options to the PublishShared hook
// instead.
void TFaultModuleOptions::Publish() {}

void TFaultModuleOptions::SetHandlingOn(bool value) { StoreHandlingOn(value); }
void TFaultModuleOptions::SetFreezeWatch(bool value) { StoreFreezeWatch(value); }

// These plain stores are what the TFaultModuleOptionsEx overrides call, so their freeze logic runs
// after the value is stored.
void TFaultModuleOptions::StoreHandlingOn(bool value) {
  handlingOn_ = value;
  Changed();
}

void TFaultModuleOptions::StoreFreezeWatch(bool value) {
  freezeWatch_ = value;
  Changed();
}

void TFaultModuleOptions::Changed() {
  // Publishing needs three things: no open update, publishing enabled for this object, and the
  // IsRunningModule hook set and confirming the module path. Inside InUpdate the setters return
  // here early, and the closing Changed publishes once.
  if (updateDepth_ > 0 || !publishShared_) return;
  auto isRunning = FaultOptionsHooks().IsRunningModule;
  if (isRunning && !modulePath_.empty() && isRunning(modulePath_)) Publish();
}

void TFaultModuleOptions::Assign(const TFaultModuleOptions* source) {
  // A null source throws before anything changes; assigning an object to itself returns at once.
  if (!source) throw EConvertError("Impossible to assign nil as TFaultModuleOptions.");
  if (source == this) return;
  const TFaultModuleOptions& s = *source;
  // All copies run in one update, so the assignment publishes once at the end. ModulePath and
  // PublishShared stay this object's own. SetFreezeWatch is virtual, so on a TFaultModuleOptionsEx
  // it may start or stop the freeze detector during the copy.
  InUpdate(*this, [&] {
    SetFilter(s.filterClasses_, s.filterTexts_);
    SetTexts(s.texts_);
    SetMailSender(s.mailSender_);
    SetMailServer(s.mailServer_);
    SetMailServerUser(s.mailServerUser_);
    SetMailServerPassword(s.mailServerPassword_);
    SetMailServerPort(s.mailServerPort_);
    SetMailFallbackDns(s.mailFallbackDns_);
    SetMinidumpMode(s.minidumpMode_);
    SetResendKept(s.resendKept_);
    SetWatcher(s.watcher_);
    SetWatcherDebugger(s.watcherDebugger_);
    SetTerminateAction(s.terminateAction_);
    SetFreezeWatch(s.freezeWatch_);
    SetFreezeSeconds(s.freezeSeconds_);
    SetFreezeText(s.freezeText_);
    SetItemVisibility(s.itemVisibility_);
    SetLogOn(s.logOn_);
    SetFilterOn(s.filterOn_);
    SetLogAppend(s.logAppend_);
    SetTerminateButtonShown(s.terminateButtonShown_);
    SetLogSaved(s.logSaved_);
    SetLogSections(s.logSections_);
    SetSendFlags(s.sendFlags_);
    SetFirstDialogPage(s.firstDialogPage_);
    SetLogMaxReports(s.logMaxReports_);
    SetTerminateButtonAfter(s.terminateButtonAfter_);
    SetLogPath(s.logPath_);
    SetMailTo(s.mailTo_);
    SetMailSubject(s.mailSubject_);
    SetMailBody(s.mailBody_);
    SetMailMode(s.mailMode_);
    SetUploadMode(s.uploadMode_);
    SetExtraFiles(s.extraFiles_);
    SetDialogFlags(s.dialogFlags_);
    SetDialogCloseSeconds(s.dialogCloseSeconds_);
    SetSupportLink(s.supportLink_);
    SetPageTemplate(s.pageTemplate_);
    SetCrashAction(s.crashAction_);
    SetCrashCount(s.crashCount_);
    SetCrashMinutes(s.crashMinutes_);
    SetStackFlags(s.stackFlags_);
    SetHandlingFlags(s.handlingFlags_);
    SetUploadUrl(s.uploadUrl_);
    SetUploadPort(s.uploadPort_);
    SetUploadPassword(s.uploadPassword_);
    SetUploadUser(s.uploadUser_);
  });
}

// Reset leaves the constructor arguments (ModulePath, PublishShared), the update depth and the
// filter alone: an open batch update must survive a reset, or a later EndUpdate would publish
// in the middle of the batch.
void TFaultModuleOptions::Reset() {
  // The constructor relies on this step to fill mailSender_, freezeText_, itemVisibility_, texts_
  // and pageTemplate_, whose field initializers leave them empty or zero. InUpdate folds all the
  // defaults into a single publish.
  InUpdate(*this, [&] {
    SetMailSender(DefaultMailSender);
    SetMailServer({});
    SetMailServerUser({});
    SetMailServerPassword({});
    SetMailServerPort(25);
    SetMailFallbackDns(DefaultMailFallbackDns);
    SetMinidumpMode(0);
    SetResendKept(false);
    SetWatcher(false);
    SetWatcherDebugger(false);
    SetTerminateAction(1);
    SetFreezeWatch(false);
    SetFreezeSeconds(60);
    SetFreezeText(DefaultFreezeText);
    // Sets all 40 visibility bits.
    SetItemVisibility({0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    SetTexts(DefaultCustomizedTexts());
    SetLogOn(false);
    SetFilterOn(true);
    SetLogAppend(false);
    SetTerminateButtonShown(true);
    SetLogSaved(true);
    SetLogSections(0x30);
    SetSendFlags(0x51);
    SetFirstDialogPage(0);
    SetLogMaxReports(32);
    SetTerminateButtonAfter(3);
    SetLogPath({});
    SetMailTo({});
    SetMailSubject({});
    SetMailBody({});
    SetMailMode(0);
    SetUploadMode(0);
    SetExtraFiles({});
    SetDialogFlags(0x1F);
    SetDialogCloseSeconds(0);
    SetSupportLink({});
    SetPageTemplate(DefaultPageTemplate());
    SetCrashAction(1);
    SetCrashCount(10);
    SetCrashMinutes(1);
    SetStackFlags(0x0F);
    SetHandlingFlags(0x30);
    SetUploadUrl({});
    SetUploadPort(0);
    SetUploadPassword({});
    SetUploadUser({});
    // Set last, through the virtual setter. On a running module's own TFaultModuleOptionsEx, a
    // change here may start or stop the freeze detector, with FreezeWatch already false from
    // above.
    SetHandlingOn(true);
  });
}

std::string TFaultModuleOptions::LogFileName(std::string_view baseName) const {
  auto computerName = FaultOptionsHooks().ComputerName;
  // The computer name is fetched only when bit 0x08 needs it and the hook is set. With the bit set
  // but no hook, the name gets a bare "_", as in "prog_.flf".
  std::string computer = (logSections_ & 0x08) && computerName ? computerName() : std::string();
  return FaultLogFileName(baseName, modulePath_, logPath_, logSections_, computer);
}

const std::string& TFaultModuleOptions::Text(int index) const {
  static const std::string empty;
  // An out-of-range index returns a static empty string, whose reference stays valid for the whole
  // program.
  if (index < 0 || index >= FaultTextCount) return empty;
  return texts_[index];
}

// Each generated setter moves its argument in (const-reference types are copied) and then calls
// Changed. No setter compares with the old value, so storing the same value still publishes.
#define FAULT_SETTER(Name, member, Type)              \
  void TFaultModuleOptions::Set##Name(Type value) {   \
    member = std::move(value);                        \
    Changed();                                        \
  }

FAULT_SETTER(PublishShared, publishShared_, bool)
FAULT_SETTER(ModulePath, modulePath_, std::string)
FAULT_SETTER(MailSender, mailSender_, std::string)
FAULT_SETTER(MailServer, mailServer_, std::string)
FAULT_SETTER(MailServerUser, mailServerUser_, std::string)
FAULT_SETTER(MailServerPassword, mailServerPassword_, std::string)
FAULT_SETTER(MailServerPort, mailServerPort_, uint16_t)
FAULT_SETTER(MailFallbackDns, mailFallbackDns_, std::string)
FAULT_SETTER(MinidumpMode, minidumpMode_, uint8_t)
FAULT_SETTER(ResendKept, resendKept_, bool)
FAULT_SETTER(Watcher, watcher_, bool)
FAULT_SETTER(WatcherDebugger, watcherDebugger_, bool)
FAULT_SETTER(TerminateAction, terminateAction_, uint8_t)
FAULT_SETTER(FreezeSeconds, freezeSeconds_, int32_t)
FAULT_SETTER(FreezeText, freezeText_, std::string)
FAULT_SETTER(ItemVisibility, itemVisibility_, const TItemVisibility&)
FAULT_SETTER(Texts, texts_, const TCustomizedTexts&)
FAULT_SETTER(LogOn, logOn_, bool)
FAULT_SETTER(FilterOn, filterOn_, bool)
FAULT_SETTER(LogAppend, logAppend_, bool)
FAULT_SETTER(TerminateButtonShown, terminateButtonShown_, bool)
FAULT_SETTER(LogSaved, logSaved_, bool)
FAULT_SETTER(LogSections, logSections_, uint8_t)
FAULT_SETTER(SendFlags, sendFlags_, uint16_t)
FAULT_SETTER(FirstDialogPage, firstDialogPage_, uint8_t)
FAULT_SETTER(TerminateButtonAfter, terminateButtonAfter_, int32_t)
FAULT_SETTER(LogPath, logPath_, std::string)
FAULT_SETTER(MailTo, mailTo_, std::string)
FAULT_SETTER(MailSubject, mailSubject_, std::string)
FAULT_SETTER(MailBody, mailBody_, std::string)
FAULT_SETTER(MailMode, mailMode_, uint8_t)
FAULT_SETTER(UploadMode, uploadMode_, uint8_t)
FAULT_SETTER(ExtraFiles, extraFiles_, std::string)
FAULT_SETTER(DialogFlags, dialogFlags_, uint8_t)
FAULT_SETTER(DialogCloseSeconds, dialogCloseSeconds_, int32_t)
FAULT_SETTER(SupportLink, supportLink_, std::string)
FAULT_SETTER(PageTemplate, pageTemplate_, std::string)
FAULT_SETTER(CrashAction, crashAction_, uint8_t)
FAULT_SETTER(CrashCount, crashCount_, int32_t)
FAULT_SETTER(CrashMinutes, crashMinutes_, int32_t)
FAULT_SETTER(StackFlags, stackFlags_, uint8_t)
FAULT_SETTER(HandlingFlags, handlingFlags_, uint8_t)
FAULT_SETTER(UploadUrl, uploadUrl_, std::string)
FAULT_SETTER(UploadPort, uploadPort_, uint32_t)
FAULT_SETTER(UploadPassword, uploadPassword_, std::string)
FAULT_SETTER(UploadUser, uploadUser_, std::string)

#undef FAULT_SETTER

void TFaultModuleOptions::SetLogMaxReports(int32_t value) {
  // Only 0 is replaced, by 1; negative values are stored as they are.
  logMaxReports_ = value == 0 ? 1 : value;
  Changed();
}

void TFaultModuleOptions::SetText(int index, std::string value) {
  // An out-of-range index changes nothing and skips Changed.
  if (index < 0 || index >= FaultTextCount) return;
  texts_[index] = std::move(value);
  Changed();
}

// Each list change calls Changed on its own. Outside an update this can publish twice, the first
// time with only the class list cleared.
void TFaultModuleOptions::ClearFilter() {
  filterClasses_.clear();
  Changed();
  filterTexts_.clear();
  Changed();
}

void TFaultModuleOptions::AddFilter(std::string className, std::string message) {
  filterClasses_.push_back(std::move(className));
  Changed();
  filterTexts_.push_back(std::move(message));
  Changed();
}

void TFaultModuleOptions::SetFilter(std::vector<std::string> classes,
                                    std::vector<std::string> texts) {
  filterClasses_ = std::move(classes);
  Changed();
  filterTexts_ = std::move(texts);
  Changed();
}

// ---------------------------------------------------------------------------------------------

bool TFaultModuleOptionsEx::IsOwnOptions() const {
  // Own options are those whose path the IsRunningModule hook confirms. Without the hook or a
  // path, the setters below never touch the freeze detector.
  auto isRunning = FaultOptionsHooks().IsRunningModule;
  return isRunning && !ModulePath().empty() && isRunning(ModulePath());
}

void TFaultModuleOptionsEx::ApplyFreezeState(bool run) {
  const TFaultOptionsHooks& hooks = FaultOptionsHooks();
  // true calls FreezeStart with these options and false calls FreezeStop; a missing hook makes
  // either one a no-op.
  if (run) {
    if (hooks.FreezeStart) hooks.FreezeStart(*this);
  } else {
    if (hooks.FreezeStop) hooks.FreezeStop();
  }
}

void TFaultModuleOptionsEx::Publish() {
  auto publish = FaultOptionsHooks().PublishShared;
  if (publish) publish(*this);
}

void TFaultModuleOptionsEx::SetHandlingOn(bool value) {
  // The old value is read before storing, so the detector reacts only to a real change, and it
  // runs only while both flags are true. Example: with FreezeWatch true, SetHandlingOn(false)
  // calls FreezeStop and SetHandlingOn(true) calls FreezeStart.
  bool changes = value != HandlingOn();
  StoreHandlingOn(value);
  if (changes && IsOwnOptions()) ApplyFreezeState(value && FreezeWatch());
}

void TFaultModuleOptionsEx::SetFreezeWatch(bool value) {
  // Mirrors SetHandlingOn: turning FreezeWatch on starts the detector only when handling is on,
  // and turning it off stops it.
  bool changes = value != FreezeWatch();
  StoreFreezeWatch(value);
  if (changes && IsOwnOptions()) ApplyFreezeState(value && HandlingOn());
}

// ---------------------------------------------------------------------------------------------

void SetOwnOptionsSource(TOwnOptionsSource source) { ownOptionsSource = source; }

const std::string& CurrentOptionsAssertMessage() {
  static const std::string text =
      "\r\nCannot use 'CurrentFaultlineOptions' function without activate Faultline.\r\n"
      "To activate Faultline use the new IDE \"Project/Faultline Options...\" menu.";
  return text;
}

TFaultModuleOptionsEx& CurrentFaultlineOptions() {
  TFaultModuleOptionsEx* options = ownOptionsSource ? ownOptionsSource() : nullptr;
  // An unset source and a source returning nullptr end in the same EAssertionFailed, with unit
  // "FaultReport".
  if (!options) throw EAssertionFailed(CurrentOptionsAssertMessage(), "FaultReport");
  return *options;
}
