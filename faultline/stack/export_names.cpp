/*
 * Names a code address for a stack entry. NameInModule tries the module's debug index first, and
 * only on a miss asks FindExport for the export holding the address, whose name ParseExportName
 * splits into unit, class and procedure. Mangled C++ names go through DemangledParts and the C++
 * runtime's demangler, and dotted names go through ParseDotted. Names of the form "@A@B$..." are
 * rewritten into dotted form first. Nothing is kept between calls; entry is filled in place.
 */
#include "faultline/stack/export_names.h"

#include <cxxabi.h>

#include <cstdlib>
#include <vector>

const TFaultFunctionInfo* FindExport(const TFaultFunctionsList& functions, uint64_t address) {
  if (functions.empty()) return nullptr;
  // Requires functions sorted by Address with disjoint ranges. The end is inclusive, so an address
  // exactly Size bytes past the start still matches. Signed indexes let high reach -1 when the
  // address lies below the first export.
  int64_t low = 0, high = static_cast<int64_t>(functions.size()) - 1;
  while (low <= high) {
    const int64_t middle = (low + high) / 2;
    const TFaultFunctionInfo& f = functions[static_cast<size_t>(middle)];
    if (f.Address <= address && address <= f.Address + f.Size) return &f;
    if (f.Address < address) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return nullptr;
}

namespace {

// Keeps empty parts and always returns at least one part: "A..B" gives {"A", "", "B"}, and "A"
// gives {"A"}.
std::vector<std::string> Split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// "Unit.Proc" / "Unit.Class.Proc", cut at a first "@".
void ParseDotted(std::string name, TFaultDebugInfo& entry) {
  const size_t at = name.find('@');
  if (at != std::string::npos) name.erase(at);
  const std::vector<std::string> parts = Split(name, '.');
  // Only two or three parts change entry; any other count, such as "A.B.C.D", leaves it as it was.
  // For example, "Forms.TForm.Show@8" is cut to "Forms.TForm.Show" and gives unit "Forms.pas",
  // class "TForm" and procedure "Show".
  if (parts.size() == 2) {
    entry.UnitName = parts[0] + ".pas";
    entry.ClassName.clear();
    entry.ProcedureName = parts[1];
    entry.Kind = EntryQualified;
  } else if (parts.size() == 3) {
    entry.UnitName = parts[0] + ".pas";
    entry.ClassName = parts[1];
    entry.ProcedureName = parts[2];
    entry.Kind = EntryQualified;
  }
}

// The position of the "::" that separates a name's scope from its last part, outside template
// arguments and parentheses; npos when there is none.
size_t LastScopeSeparator(const std::string& s) {
  // depth counts angle brackets and parentheses, so a "::" inside them is ignored: "ns::f<a::b>"
  // gives 2. The extra ++i skips the second colon so ":::" cannot match twice.
  int depth = 0;
  size_t last = std::string::npos;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && s[i + 1] == ':') {
      last = i;
      ++i;
    }
  }
  return last;
}

}  // namespace

bool DemangledParts(const std::string& name, std::string& scope, std::string& procedure) {
  // Only names starting with "_Z" are tried. The demangler's malloc buffer is released with free
  // on both the failure and success paths.
  if (name.rfind("_Z", 0) != 0) return false;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !text) {
    std::free(text);
    return false;
  }
  std::string s(text);
  std::free(text);
  // Drop the parameter list (the last parenthesised group at depth 0) and what follows it
  // (const, noexcept, ...).
  int depth = 0;
  size_t open = std::string::npos;
  // Cuts at the first "(" outside angle brackets, so "ns::TItem::Size() const" becomes
  // "ns::TItem::Size". "(anonymous namespace)" is skipped whole, and the "()" of "operator()" is
  // passed over so that the real parameter list is found.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    // "(anonymous namespace)" is part of the scope, not a parameter list.
    if (s.compare(i, 21, "(anonymous namespace)") == 0) {
      i += 20;
      continue;
    }
    if (s[i] == '(' && depth == 0) {
      // "operator()" names its own parentheses: skip them.
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open != std::string::npos) s.erase(open);
  // Only a function template's name comes with its return type in front ("int f<int>"): drop
  // what stands before the last blank outside brackets.
  if (!s.empty() && s.back() == '>') {
    int depth = 0;
    size_t blank = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '<' || s[i] == '(') ++depth;
      if (s[i] == '>' || s[i] == ')') --depth;
      if (s[i] == ' ' && depth == 0) blank = i;
    }
    // A name containing "operator" keeps its blanks, since operator names can hold one. For
    // example, "int f<int>(int)" is cut to "int f<int>" and then to "f<int>".
    if (blank != std::string::npos && s.find("operator") == std::string::npos) s.erase(0, blank + 1);
  }
  // "ns::TItem::Size" splits into scope "ns::TItem" and procedure "Size"; without a separator the
  // scope is empty.
  const size_t sep = LastScopeSeparator(s);
  if (sep == std::string::npos) {
    scope.clear();
    procedure = s;
  } else {
    scope = s.substr(0, sep);
    procedure = s.substr(sep + 2);
  }
  return !procedure.empty();
}

void ParseExportName(const std::string& name, TFaultDebugInfo& entry) {
  // An empty name leaves entry unchanged, its kind included.
  if (name.empty()) return;
  std::string scope, procedure;
  if (DemangledParts(name, scope, procedure)) {
    entry.UnitName.clear();
    entry.ClassName = scope;
    entry.ProcedureName = procedure;
    entry.Kind = scope.empty() ? EntryExport : EntryQualified;
  } else if (name[0] != '@' && name[0] != '?') {
    if (name.find('.') != std::string::npos) {
      ParseDotted(name, entry);
    } else {
      entry.UnitName.clear();
      entry.ClassName.clear();
      entry.ProcedureName = name;
      entry.Kind = EntryExport;
    }
  } else if (name[0] == '@' && (name.size() < 2 || name[1] != '$')) {
    // "@Unit@TClass@Proc$qqrv" loses "$qqrv" and its leading "@", and the remaining "@"s become
    // dots, giving unit "Unit.pas", class "TClass" and procedure "Proc". The first "@@" turns into
    // "@_" and so survives as "._": "A@@B" reads "A._B".
    std::string s = name;
    const size_t dollar = s.find('$');
    if (dollar != std::string::npos) s.erase(dollar);
    if (!s.empty() && s.back() == '@') s.pop_back();
    if (!s.empty() && s[0] == '@') s.erase(0, 1);
    const size_t twice = s.find("@@");
    if (twice != std::string::npos) s[twice + 1] = '_';
    for (char& c : s)
      if (c == '@') c = '.';
    ParseDotted(s, entry);
  }
  if (!entry.ProcedureName.empty() && entry.ProcedureName[0] == '@') entry.ProcedureName[0] = '_';
}

void NameInModule(TFaultDebugInfo& entry, const TFaultModuleInfo& module, const TDebugIndex* index) {
  // Stores a pointer to module, so module must outlive entry.
  entry.Module = &module;
  TDebugHit hit;
  // A debug-index hit wins and moves its strings into entry; the exports are not consulted then.
  if (index && index->Lookup(entry.Address, hit)) {
    entry.Kind = EntryDebugInfo;
    entry.UnitName = std::move(hit.Unit);
    entry.ClassName = std::move(hit.Class);
    entry.ProcedureName = std::move(hit.Procedure);
    entry.Line = hit.Line;
    entry.LineOffset = hit.LineOffset;
    return;
  }
  // Set before the export lookup, so an address outside every export, or a name no rule parses,
  // still reads as module-only.
  entry.Kind = EntryModule;
  if (const TFaultFunctionInfo* f = FindExport(module.Functions, entry.Address)) ParseExportName(f->Name, entry);
}
