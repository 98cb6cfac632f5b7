/*
 * Turns an operating-system exception code, or a full exception record, into the class name and
 * message text a report shows. Codes with no entry of their own fall back to EExternalException
 * and a hexadecimal message.
 */
#include "faultline/report/os_exception_text.h"

#include <cstdio>

std::string OsExceptionClassName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EAccessViolation";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EDivByZero";
    case EXCEPTION_INT_OVERFLOW: return "EIntOverflow";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EZeroDivide";
    case EXCEPTION_FLT_OVERFLOW: return "EOverflow";
    case EXCEPTION_FLT_UNDERFLOW: return "EUnderflow";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EInvalidOp";
    case EXCEPTION_STACK_OVERFLOW: return "EStackOverflow";
    case EXCEPTION_PRIV_INSTRUCTION: return "EPrivilege";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EExternalException";
    default: return "EExternalException";
  }
}

std::string OsExceptionMessage(const EXCEPTION_RECORD& record) {
  char text[256];
  // Addresses as wide as the program's: 8 digits in a 32-bit one, 16 in a 64-bit one.
  const int digits = 2 * sizeof(void*);
  const unsigned long long at = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
  switch (record.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: {
      // The first parameter is 1 for a write. Every other value, or a record with fewer than two
      // parameters, is reported as a read.
      const bool write = record.NumberParameters >= 2 && record.ExceptionInformation[0] == 1;
      const unsigned long long target = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
      // The * width takes digits. For example, a 64-bit program prints address 0x1000 as
      // 0000000000001000.
      std::snprintf(text, sizeof text, "Access violation at address %0*llX. %s of address %0*llX", digits, at,
                    write ? "Write" : "Read", digits, target);
      return text;
    }
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "Division by zero";
    case EXCEPTION_STACK_OVERFLOW: return "Stack overflow";
    case EXCEPTION_PRIV_INSTRUCTION: return "Privileged instruction";
    default:
      // For example, the reported-exception code gives "External exception E0464C54".
      std::snprintf(text, sizeof text, "External exception %08X", static_cast<unsigned>(record.ExceptionCode));
      return text;
  }
}
