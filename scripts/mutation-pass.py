#!/usr/bin/env python3
"""Plants plausible faults in the library and its test helpers, one at a time, and reports which
ones the tests miss.

For each fault it edits one source file, builds, runs CTest and restores the file. A fault that
still passes every test has survived: either the tests have a gap, or the fault changes nothing a
caller can see (an equivalent mutant, noted as such below). Run by hand, not in CI; it works on a
copy of the tree, so the checkout is never left edited.

  scripts/mutation-pass.py [--preset default|windows] [--only TEXT]... [--list] [--jobs N]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = "crates/service/src/"
TESTS = "crates/service/tests/"


@dataclass
class Fault:
    path: str
    find: str
    replace: str
    what: str
    preset: str = "default"
    equivalent: str = ""  # why no caller can tell, for faults no test should catch


FAULTS = [
    # The error record.
    Fault(SRC + "security/secret_store.cpp", 'return "invalid_reference";', 'return "invalid-reference";',
          "code of InvalidReference misspelt"),
    Fault(SRC + "security/secret_store.cpp", 'return "write_failed";', 'return "invalid_reference";',
          "WriteFailed shows InvalidReference's code"),
    Fault(SRC + "security/secret_store.cpp", 'out.append(code).append(": ")', 'out.append(code).append(":")',
          "display form loses its space"),
    Fault(SRC + "security/secret_store.cpp", 'return "BackendUnavailable";', 'return "Backend_Unavailable";',
          "debug name of BackendUnavailable"),
    Fault(SRC + "security/secret_store.cpp", '", message: " + utf8::quoted(error.message)', '", message: " + error.message',
          "debug form leaves the message unquoted"),
    Fault(SRC + "security/secret_store.cpp", '  return "unknown";', '  return "missing";',
          "stray kind renders as missing"),
    Fault(SRC + "security/secret_store.cpp", "return out << to_string(error);", "return out << debug_string(error);",
          "stream writes the debug form"),
    Fault(SRC + "security/secret_store.cpp", "*out << debug_string(error); }", "*out << to_string(error); }",
          "PrintTo writes the display form"),
    # The fallback store.
    Fault(SRC + "security/encrypted_fallback_store.cpp", "xor_into(found->second, secret, key_);", "",
          "a second set keeps the first secret"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", '"fallback secret not found: "', '"fallback secret not found:"',
          "missing message loses its space"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "message.append(reference);", "",
          "missing message drops the reference"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "SecretStoreError{SecretStoreErrorKind::Missing",
          "SecretStoreError{SecretStoreErrorKind::BackendUnavailable", "absent entry reported as unavailable"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "[in, key](char* data, std::size_t) noexcept {\n    detail::xor_bytes(data, in.data(), in.size(), key);\n    return in.size();",
          "[in, key](char* data, std::size_t size) noexcept {\n    detail::xor_bytes(data, in.data(), in.size(), key);\n    return size;",
          "trusts the size GCC 12 hands the callback"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "return scramble_text(scrambled, key);",
          "return scramble_text(scrambled, static_cast<std::uint8_t>(key ^ 1U));", "unscrambles with another key"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "return unscramble_text(found->second, key_);",
          "return found->second;", "get returns the stored form"),
    Fault(SRC + "security/xor_bytes.cpp", "    out[done] = flip(in[done]);", "    out[done] = in[done];",
          "the remainder after whole blocks is stored unscrambled"),
    Fault(SRC + "security/xor_bytes.cpp", "for (; done < size; ++done) {", "for (++done; done < size; ++done) {",
          "the remainder loop skips a byte"),
    Fault(SRC + "security/xor_bytes.cpp", "      out[done + i] = flip(in[done + i]);", "      out[done + i] = flip(in[i]);",
          "every block reads the first block"),
    Fault(SRC + "security/xor_bytes.cpp", "    word ^= key_word;", "    word ^= key_word & 0xFFU;",
          "the word loop scrambles one byte of each word"),
    Fault(SRC + "security/xor_bytes.cpp", "  if (size < kBlock) {\n    xor_loop(out, in, size, key);\n    return;\n  }", "",
          "short secrets go through the picked loop too",
          equivalent="every version gives the same bytes; only speed changes"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "while (entry != entries.end() && entry->first != reference) {",
          "while (entry != entries.end() && !entry->first.starts_with(reference)) {",
          "a small store matches a prefix of an entry's reference"),
    Fault(SRC + "security/encrypted_fallback_store.cpp", "constexpr std::size_t kScanLimit = 20;",
          "constexpr std::size_t kScanLimit = 0;", "no store is scanned",
          equivalent="the scan and the hash find the same entry; only speed changes"),
    Fault(SRC + "security/xor_bytes.cpp", "for (; done + kBlock <= size; done += kBlock) {",
          "for (; done + kBlock < size; done += kBlock) {", "a last whole block goes through the remainder loop",
          equivalent="the remainder loop XORs the same bytes; only speed changes"),
    Fault(SRC + "security/xor_bytes.cpp", "return has_avx2_xor() ? &xor_bytes_avx2 : &xor_bytes_baseline;",
          "return &xor_bytes_baseline;", "never picks the AVX2 loop",
          equivalent="both loops give the same bytes; only speed changes"),
    # Redaction.
    Fault(SRC + "security/redaction.cpp", "kShortest = 7;", "kShortest = 6;", "a 6-byte value is shown in part"),
    Fault(SRC + "security/redaction.cpp", "kKept = 3;", "kKept = 4;", "keeps 4 bytes at each end"),
    Fault(SRC + "security/redaction.cpp", "kKept = 3;", "kKept = 2;", "keeps 2 bytes at each end"),
    Fault(SRC + "security/redaction.cpp", "while (head > 0 && utf8::is_continuation(value[head])) {",
          "while (head > 0 && utf8::is_continuation(value[head - 1])) {", "head cut checks the wrong byte"),
    Fault(SRC + "security/redaction.cpp", "while (tail < value.size() && utf8::is_continuation(value[tail])) {\n    ++tail;",
          "while (tail > 0 && utf8::is_continuation(value[tail])) {\n    --tail;", "tail cut moves outward"),
    Fault(SRC + "security/redaction.cpp", 'kMask = "***";', 'kMask = "**";', "two asterisks"),
    Fault(SRC + "security/redaction.cpp", 'out.append(name).append("=");', 'out.append(name).append(": ");',
          "assignment separator"),
    Fault(SRC + "security/redaction.cpp", 'kFullyRedacted = "***REDACTED***";', 'kFullyRedacted = "***REDACTED**";',
          "fully redacted text"),
    # UTF-8.
    Fault(SRC + "security/utf8.cpp", "} else if ((lead & 0xF8U) == 0xF0U) {", "} else if ((lead & 0xF0U) == 0xF0U) {",
          "lead bytes F8 to FF taken for 4-byte characters"),
    Fault(SRC + "security/utf8.cpp", "    smallest = 0x800;", "    smallest = 0x80;", "3-byte overlong forms accepted"),
    Fault(SRC + "security/utf8.cpp", "    smallest = 0x10000;", "    smallest = 0x800;", "4-byte overlong forms accepted"),
    Fault(SRC + "security/utf8.cpp", " ||\n      (code_point >= 0xD800 && code_point <= 0xDFFF)) {", ") {",
          "surrogates accepted"),
    Fault(SRC + "security/utf8.cpp", "code_point > 0x10FFFF ||", "code_point > 0x110000 ||", "U+110000 accepted"),
    Fault(SRC + "security/utf8.cpp", "if ((lead & 0xE0U) == 0xC0U) {", "if ((lead & 0xC0U) == 0xC0U) {",
          "3- and 4-byte leads read as 2-byte"),
    Fault(SRC + "security/utf8.hpp", "return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;",
          "return (static_cast<unsigned char>(byte) & 0x80U) == 0x80U;", "lead bytes taken for continuations"),
    Fault(SRC + "security/utf8.hpp", "c == 0x20 || c == 0x85 ||", "c == 0x20 ||", "U+0085 not White_Space"),
    Fault(SRC + "security/utf8.hpp", "(c >= 0x2000 && c <= 0x200A)", "(c >= 0x2000 && c <= 0x200B)",
          "zero-width space taken for White_Space"),
    Fault(SRC + "security/utf8.cpp", '      case U\'"\':\n        out += "\\\\\\"";', '      case U\'"\':\n        out += "\\"";',
          "double quote not escaped"),
    Fault(SRC + "security/utf8.cpp", "return c < 0x20 || (c >= 0x7F && c <= 0x9F);", "return c < 0x1F || (c >= 0x7F && c <= 0x9F);",
          "U+001F not escaped"),
    Fault(SRC + "security/utf8.cpp", "return c < 0x20 || (c >= 0x7F && c <= 0x9F);", "return c < 0x20 || (c >= 0x80 && c <= 0x9F);",
          "DEL not escaped"),
    Fault(SRC + "security/utf8.cpp", "append_hex(out, static_cast<unsigned char>(text[pos]), 2);",
          "append_hex(out, static_cast<unsigned char>(text[pos]), 1);", "\\x escapes of one digit",
          equivalent="only bytes of 0x80 and above are not UTF-8, and they have two digits anyway"),
    Fault(SRC + "security/utf8.cpp", "  } else if (c < 0x10000) {", "  } else if (c <= 0x10000) {",
          "U+10000 encoded in 3 bytes"),
    Fault(SRC + "security/utf8.cpp", "    out += byte(0x80 | (c & 0x3F));\n  } else if", "    out += byte(0x80 | (c & 0x1F));\n  } else if",
          "2-byte encoding drops a bit"),
    # The configuration check.
    Fault(SRC + "bootstrap/credential_config.cpp", "if (!decoded || !security::utf8::is_white_space(decoded->code_point)) {\n      return false;\n    }\n    pos += decoded->length;",
          "if (!decoded) {\n      ++pos;\n      continue;\n    }\n    if (!security::utf8::is_white_space(decoded->code_point)) {\n      return false;\n    }\n    pos += decoded->length;",
          "bytes that are not UTF-8 count as blanks"),
    Fault(SRC + "bootstrap/credential_config.cpp", '{"wincred:", "encfile:"}', '{"wincred:", "encfile"}',
          "encfile scheme without its colon"),
    Fault(SRC + "bootstrap/credential_config.cpp", "if (reference.starts_with(scheme)) {", "if (reference.contains(scheme)) {",
          "scheme found anywhere"),
    Fault(SRC + "bootstrap/credential_config.cpp", "if (!client_id_optional &&", "if (client_id_optional &&",
          "client id required only when optional"),
    Fault(SRC + "bootstrap/credential_config.cpp", "is_blank(client_id ? std::string_view(*client_id) : std::string_view{})",
          "!client_id", "a blank client id accepted"),
    Fault(SRC + "bootstrap/credential_config.cpp", 'out.append(error.field).append(": ")', 'out.append(error.field).append(":")',
          "validation display form loses its space"),
    Fault(SRC + "bootstrap/credential_config.cpp", '"ConfigValidationError { field: " + security::utf8::quoted(error.field)',
          '"ConfigValidationError { field: " + std::string(error.field)', "validation debug form leaves the field unquoted"),
    Fault(SRC + "bootstrap/credential_config.cpp", "return out << to_string(error);", "return out << debug_string(error);",
          "validation stream writes the debug form"),
    Fault(SRC + "bootstrap/credential_config.hpp", "bool client_id_optional = false;", "bool client_id_optional = true;",
          "client id optional by default"),
    # The loader.
    Fault(SRC + "bootstrap/credential_loader.cpp", "if (windows.error().kind != security::SecretStoreErrorKind::BackendUnavailable) {",
          "if (windows.error().kind == security::SecretStoreErrorKind::Missing) {", "falls back on every error but Missing"),
    Fault(SRC + "bootstrap/credential_loader.cpp", 'resolution_failure("windows", config.secret_ref, windows.error())',
          'resolution_failure("fallback", config.secret_ref, windows.error())', "windows failure called a fallback one"),
    Fault(SRC + "bootstrap/credential_loader.cpp", 'resolution_failure("fallback", config.secret_ref, fallback.error())',
          'resolution_failure("fallback", config.secret_ref, windows.error())', "fallback failure shows the windows error"),
    Fault(SRC + "bootstrap/credential_loader.cpp", 'return std::unexpected("invalid " + to_string(valid.error()));',
          'return std::unexpected(to_string(valid.error()));', "validation failure without \"invalid \""),
    Fault(SRC + "bootstrap/credential_loader.cpp", "auto fallback = fallback_store_.get(config.secret_ref);",
          "auto fallback = fallback_store_.get(config.secret_ref.substr(0, config.secret_ref.find(' ')));",
          "fallback asked with a trimmed reference"),
    # Test helpers.
    Fault(TESTS + "support/text_checks.cpp", "if (value.size() <= 6) {", "if (value.size() < 6) {",
          "redaction check lets a 6-byte value through"),
    Fault(TESTS + "support/text_checks.cpp", "if (tail <= 3 && shown < value.size()", "if (tail <= 4 && shown < value.size()",
          "redaction check allows a 4-byte tail"),
    Fault(TESTS + "support/text_checks.cpp", "      return false;\n    }\n    pos += decoded->length;", "      return true;\n    }\n    pos += decoded->length;",
          "UTF-8 check passes at the first bad byte"),
    Fault(TESTS + "support/quoted_literal.cpp", "      case '0':\n        out += '\\0';", "      case '0':\n        out += '0';",
          "literal reader reads \\0 as a digit"),
    Fault(TESTS + "support/quoted_literal.cpp", "if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {",
          "if (!value) {", "literal reader takes any \\u value"),
    Fault(TESTS + "support/case_assertions.cpp", '<< "assertion failed: " << condition_text;', '<< "assertion failed:" << condition_text;',
          "condition failure text"),
    Fault(TESTS + "support/case_assertions.cpp", "if (left == right) {", "if (left.size() == right.size()) {",
          "secret comparison looks only at sizes"),
    Fault(TESTS + "support/case_assertions.hpp", 'return ::testing::AssertionFailure() << expectation << ": " << debug_form(result.error());',
          'return ::testing::AssertionFailure() << expectation;', "expectation failure without the error"),
    Fault(TESTS + "support/case_assertions.hpp", "ASSERT_PRED_FORMAT2(::service::tests::failed, result, expectation)",
          "EXPECT_PRED_FORMAT2(::service::tests::failed, result, expectation)", "an expected failure does not stop the body"),
    Fault(TESTS + "support/case_registry.hpp", "const auto column = static_cast<std::uint32_t>(kReturnType.size() + 1);",
          "const auto column = static_cast<std::uint32_t>(kReturnType.size());", "columns off by one"),
    Fault(TESTS + "support/case_registry.hpp", "if (i > 0 && !(rows[i - 1].name < row.name)) {", "if (i > 0 && rows[i - 1].name > row.name) {",
          "duplicate names pass the table check"),
    Fault(TESTS + "support/case_registry.cpp", "static_cast<int>(row.start_line),", "static_cast<int>(row.start_line) + 1,",
          "registered line off by one"),
    Fault(TESTS + "support/case_registry.cpp", "    if (row_.ignored) {", "    if (false) {", "ignored rows run"),
    Fault(TESTS + "mock_windows_store.cpp", "SecretStoreError{SecretStoreErrorKind::BackendUnavailable, \"mock unavailable\"}",
          "SecretStoreError{SecretStoreErrorKind::Missing, \"mock unavailable\"}", "unavailable mock says Missing"),
    Fault(TESTS + "mock_windows_store.cpp", "SecretStoreError{SecretStoreErrorKind::Missing, \"missing\"}",
          "SecretStoreError{SecretStoreErrorKind::Missing, \"not found\"}", "mock's missing message"),
    # The Windows store, tested under Wine.
    Fault(SRC + "security/windows_credential_store.cpp", "return credential.TargetName != nullptr && target == credential.TargetName;",
          "return credential.TargetName != nullptr && !target.empty();", "case-insensitive matches accepted", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "constexpr std::size_t kMaxBlobBytes = 5 * 512;",
          "constexpr std::size_t kMaxBlobBytes = 5 * 512 + 2;", "blob limit one unit too high", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "constexpr std::size_t kMaxTargetUnits = 32767;",
          "constexpr std::size_t kMaxTargetUnits = 32768;", "target limit one too high", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "if (target.contains('\\0')) {", "if (false) {",
          "NUL in a target accepted", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "if (bytes % 2 != 0) {\n    return false;", "if (false) {\n    return false;",
          "odd-length blob read", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "if (first >= 0xDC00 && first <= 0xDFFF) {\n      return false;",
          "if (false) {\n      return false;", "lone low surrogate read", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "      if (i + 1 == count || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {",
          "      if (i + 1 == count) {", "high surrogate before a letter read", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "*out++ = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));",
          "*out++ = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x1FF));", "low surrogate drops a bit", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "credential.Persist = CRED_PERSIST_LOCAL_MACHINE;",
          "credential.Persist = CRED_PERSIST_SESSION;", "session persistence", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "    case ERROR_NO_SUCH_LOGON_SESSION:\n      return SecretStoreErrorKind::BackendUnavailable;\n",
          "", "no logon session is not unavailable", preset="windows"),
    Fault(SRC + "security/windows_credential_store.cpp", "  } else if (existing.error() != ERROR_NOT_FOUND) {",
          "  } else if (false) {", "set ignores a failed read", preset="windows",
          equivalent="Wine's CredReadW fails only with ERROR_NOT_FOUND for a valid target"),
]


def run(command, cwd, log):
    with open(log, "a") as out:
        return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--preset", default="default", choices=["default", "windows"])
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="plant only faults whose description has TEXT (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    faults = [f for f in FAULTS if f.preset == args.preset and
              (not args.only or any(text in f.what for text in args.only))]
    if args.list:
        for f in faults:
            print(f"{f.path}: {f.what}" + (f" (equivalent: {f.equivalent})" if f.equivalent else ""))
        return 0

    tree = tempfile.mkdtemp(prefix="service-mutation-")
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True).stdout
    for name in files.decode().split("\0"):
        if name:
            os.makedirs(os.path.join(tree, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(tree, name))
    build = os.path.join(tree, "build", args.preset)
    log = os.path.join(tree, "mutation.log")
    print(f"working in {tree}; log in {log}")
    if run(["cmake", "--preset", args.preset], tree, log) != 0 or \
            run(["cmake", "--build", "--preset", args.preset], tree, log) != 0:
        print("the unchanged tree does not build", file=sys.stderr)
        return 2
    test = ["ctest", "--test-dir", build, "-j", str(args.jobs), "--stop-on-failure", "--timeout", "300"]
    if run(test, tree, log) != 0:
        print("the unchanged tree fails its tests", file=sys.stderr)
        return 2

    survived, equivalent, unbuilt = [], [], []
    for number, fault in enumerate(faults, 1):
        path = os.path.join(tree, fault.path)
        original = open(path).read()
        if original.count(fault.find) != 1:
            print(f"[{number}] {fault.what}: the text to change is not found once in {fault.path}")
            return 2
        open(path, "w").write(original.replace(fault.find, fault.replace))
        started = time.monotonic()
        try:
            with open(log, "a") as out:
                out.write(f"\n==== [{number}] {fault.path}: {fault.what}\n")
            if run(["cmake", "--build", "--preset", args.preset], tree, log) != 0:
                verdict = "does not build"
                unbuilt.append(fault)
            elif run(test, tree, log) != 0:
                verdict = "caught"
            elif fault.equivalent:
                verdict = "survived, equivalent"
                equivalent.append(fault)
            else:
                verdict = "SURVIVED"
                survived.append(fault)
        finally:
            open(path, "w").write(original)
        print(f"[{number}/{len(faults)}] {verdict:20} {fault.path}: {fault.what} "
              f"({time.monotonic() - started:.0f} s)", flush=True)

    caught = len(faults) - len(survived) - len(equivalent) - len(unbuilt)
    print(f"\n{len(faults)} faults: {caught} caught, {len(survived)} survived, "
          f"{len(equivalent)} equivalent, {len(unbuilt)} do not build")
    for fault in equivalent:
        print(f"  equivalent: {fault.what}: {fault.equivalent}")
    for fault in survived:
        print(f"  SURVIVED: {fault.path}: {fault.what}")
    shutil.rmtree(tree) if not survived else None
    return 1 if survived else 0


if __name__ == "__main__":
    sys.exit(main())
