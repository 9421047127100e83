// The operating system on Windows. Paths and the command line are taken as
// UTF-16 and given to the rest of the program as UTF-8; files are opened
// through the wide interfaces, so that names in any script work.

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "os.h"

namespace os {

const std::string_view line_end = "\r\n";

namespace {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

class Handle {
 public:
  explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle) {
    close();
    handle_ = handle;
  }
  bool close() {
    if (!valid()) return true;
    return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0;
  }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file or a folder to ask about it, not to read or write it.
HANDLE open_to_inspect(const std::string& path) {
  return CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Reads at most `length` bytes at `offset` of a file: how many it read (0 at
// the end), or -1 after an error.
long long read_at_offset(HANDLE file, char* into, std::size_t length, std::size_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (ReadFile(file, into, static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30)), &got, &at))
    return got;
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

}  // namespace

std::vector<std::string> arguments(int, char**) {
  // The C runtime's argv holds the arguments in the ANSI code page, which
  // loses every character outside it; the wide command line keeps them.
  int count = 0;
  LPWSTR* wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide_args == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide_args[i]));
  LocalFree(wide_args);
  return args;
}

// ---- Memory

std::size_t page_rounding() {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwPageSize);
  }();
  return granularity;
}

void* map_pages(std::size_t bytes) {
  void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void unmap_pages(void* block, std::size_t) { VirtualFree(block, 0, MEM_RELEASE); }

void discard_pages(void* at, std::size_t bytes) { VirtualFree(at, bytes, MEM_DECOMMIT); }

bool pages_come_zeroed() { return true; }

void* remap_pages(void*, std::size_t, std::size_t) { return nullptr; }

// ---- The input
//
// Others may go on reading and writing the file meanwhile; a file that they
// shorten shows as a short read.

struct InputFile::State {
  Handle file;
};

InputFile::InputFile(const std::string& path) : state_(std::make_unique<State>()) {
  state_->file.reset(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

InputFile::~InputFile() = default;

bool InputFile::is_open() const { return state_->file.valid(); }

std::optional<std::size_t> InputFile::size() const {
  LARGE_INTEGER length;
  if (GetFileType(state_->file.get()) != FILE_TYPE_DISK ||
      !GetFileSizeEx(state_->file.get(), &length))
    return std::nullopt;
  return static_cast<std::size_t>(length.QuadPart);
}

long long InputFile::read_at(char* into, std::size_t length, std::size_t offset) const {
  return read_at_offset(state_->file.get(), into, length, offset);
}

long long InputFile::read(char* into, std::size_t length) {
  DWORD got = 0;
  if (ReadFile(state_->file.get(), into,
               static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30)), &got, nullptr))
    return got;
  // A pipe whose writer has gone has simply ended.
  return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

bool InputFile::rewind() {
  LARGE_INTEGER start = {};
  return SetFilePointerEx(state_->file.get(), start, nullptr, FILE_BEGIN) != 0;
}

bool same_file(const std::string& a, const std::string& b) {
  // The files' identity, not their names: letter case, '/' against '\',
  // relative against absolute and hard links all name one file.
  const Handle first(open_to_inspect(a));
  const Handle second(open_to_inspect(b));
  if (!first.valid() || !second.valid()) return false;
  BY_HANDLE_FILE_INFORMATION one, other;
  return GetFileInformationByHandle(first.get(), &one) &&
         GetFileInformationByHandle(second.get(), &other) &&
         one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

namespace {

// The output as the check opened it. Windows replaces no file that is open,
// so the output file closes it just before it moves its own file there.
Handle output_check;

}  // namespace

bool empty_for_output(const std::string& path) {
  output_check.reset(CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output_check.valid()) return false;
  if (GetFileType(output_check.get()) == FILE_TYPE_DISK && !SetEndOfFile(output_check.get())) {
    output_check.close();
    return false;
  }
  return true;
}

// ---- The output file
//
// A regular file with one name is written as a named temporary file in its
// own folder, flushed and moved over the old file (MoveFileExW, replacing
// it, through to the disk). Ctrl-C, Ctrl-Break and closing the console
// remove the temporary file before the process ends.

namespace {

// The temporary file to remove if the console ends the process; only one
// output is written at a time.
wchar_t pending_path[32768];
std::atomic<bool> pending{false};

BOOL WINAPI remove_pending(DWORD) {
  // The file was opened to be shared for deletion: it goes once the
  // process's handle on it closes, when the process ends.
  if (pending.load()) DeleteFileW(pending_path);
  return FALSE;  // and the system ends the process as it would have
}

void set_pending(const std::wstring& path) {
  if (path.size() >= std::size(pending_path)) return;
  std::copy(path.c_str(), path.c_str() + path.size() + 1, pending_path);
  pending = true;
  [[maybe_unused]] static const bool installed = SetConsoleCtrlHandler(remove_pending, TRUE);
}

void clear_pending() { pending = false; }

// An output written in place, while it is open: what drop_output_now
// empties.
wchar_t in_place_path[32768];
std::atomic<bool> in_place_open{false};

void set_in_place(const std::wstring& path) {
  if (path.size() >= std::size(in_place_path)) return;
  std::copy(path.c_str(), path.c_str() + path.size() + 1, in_place_path);
  in_place_open = true;
}

void clear_in_place() { in_place_open = false; }

// Drops the output while other threads may still be writing it: the
// temporary file goes, and an output written in place is emptied.
void drop_output_now() {
  if (pending.load()) DeleteFileW(pending_path);
  if (!in_place_open.load()) return;
  const HANDLE emptied = CreateFileW(in_place_path, GENERIC_WRITE, kShareAll, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (emptied == INVALID_HANDLE_VALUE) return;
  if (GetFileType(emptied) == FILE_TYPE_DISK) SetEndOfFile(emptied);
  CloseHandle(emptied);
}

std::wstring folder_of(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  return path.substr(0, slash + 1 == path.size() ? slash + 1 : slash);
}

std::wstring temporary_name(const std::wstring& path) {
  static std::mt19937_64 random(std::random_device{}());
  return folder_of(path) + L"\\.natjoin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(random() % 1000000000);
}

// The path that `file` has once links are followed, or nothing.
std::wstring final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
}

}  // namespace

struct OutputFile::State {
  std::wstring path;  // the file to replace, links followed
  std::wstring temp;  // the temporary file's path, while there is one
  Handle file;
  bool in_place = false;
  bool failed = false;

  void open_in_place() {
    in_place = true;
    file.reset(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    failed =
        !file.valid() || (GetFileType(file.get()) == FILE_TYPE_DISK && !SetEndOfFile(file.get()));
    if (!failed) set_in_place(path);
  }

  void drop() {
    if (in_place) clear_in_place();
    file.close();
    if (!temp.empty()) {
      DeleteFileW(temp.c_str());
      temp.clear();
      clear_pending();
    }
    if (in_place) {
      const Handle emptied(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (emptied.valid() && GetFileType(emptied.get()) == FILE_TYPE_DISK)
        SetEndOfFile(emptied.get());
    }
  }
};

OutputFile::OutputFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = wide(path);
  {
    const Handle old(open_to_inspect(path));
    BY_HANDLE_FILE_INFORMATION info;
    if (!old.valid() || GetFileType(old.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(old.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.nNumberOfLinks > 1) {
      s.open_in_place();
      return;
    }
    const std::wstring real = final_path(old.get());
    if (!real.empty()) s.path = real;
  }

  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = temporary_name(s.path);
    set_pending(name);
    s.file.reset(CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (s.file.valid()) {
      s.temp = std::move(name);
      return;
    }
    clear_pending();
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  // The folder takes no new file: write over the old one instead.
  s.open_in_place();
}

OutputFile::~OutputFile() {
  if (state_->file.valid() || !state_->temp.empty()) state_->drop();
}

void OutputFile::write(std::string_view bytes) {
  if (!state_->failed && !write_all(state_->file.get(), bytes)) state_->failed = true;
}

void OutputFile::write_behind() {}

bool OutputFile::commit() {
  State& s = *state_;
  if (s.failed || !s.file.valid()) {
    s.drop();
    return false;
  }
  if (s.in_place) {
    clear_in_place();
    if (s.file.close()) return true;
    s.failed = true;
    s.drop();
    return false;
  }
  // The bytes reach the disk before the name does.
  if (!FlushFileBuffers(s.file.get())) s.failed = true;
  if (!s.file.close()) s.failed = true;
  output_check.close();
  if (s.failed || !MoveFileExW(s.temp.c_str(), s.path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    s.failed = true;
    s.drop();
    return false;
  }
  s.temp.clear();
  clear_pending();
  return true;
}

// ---- The input mapped, and temporary files
//
// A mapped file cannot be shortened on Windows while the mapping stands, but
// a page of it can still be lost (a file on a network share that another
// machine shortens, a drive that goes): touching it raises
// EXCEPTION_IN_PAGE_ERROR, and the handler ends the run on the spot, as
// end_on_lost_input says. The view is a copy-on-write one, so that the line
// feed behind the bytes can go into the rest of the last page; a file that
// fills its last page to the end is not mapped, and is read as any other.

namespace {

std::atomic<std::uintptr_t> mapped_first{0};
std::atomic<std::uintptr_t> mapped_end{0};

const char* lost_message = nullptr;
int lost_status = 0;
bool lost_erases_line = false;

void wait_for_user_now() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char c;
  DWORD got = 0;
  while (input != nullptr && input != INVALID_HANDLE_VALUE &&
         ReadFile(input, &c, 1, &got, nullptr) && got == 1 &&
         (c == ' ' || (c >= '\t' && c <= '\r'))) {
  }
}

LONG WINAPI end_on_lost_page(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  if (record.ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record.NumberParameters < 2 ||
      lost_message == nullptr)
    return EXCEPTION_CONTINUE_SEARCH;
  const std::uintptr_t address = record.ExceptionInformation[1];
  if (address < mapped_first.load() || address >= mapped_end.load())
    return EXCEPTION_CONTINUE_SEARCH;
  // Every thread but the one that ends the run stops where it is.
  if (!claim_exit()) {
    for (;;) Sleep(INFINITE);
  }
  drop_output_now();
  if (lost_erases_line) write_all(GetStdHandle(STD_ERROR_HANDLE), "\r\x1b[K");
  write_all(GetStdHandle(STD_OUTPUT_HANDLE), lost_message);
  wait_for_user_now();
  // A write in place that was under way meanwhile is undone once more.
  drop_output_now();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(lost_status));
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void end_on_lost_input(const char* message, int status) {
  lost_message = message;
  lost_status = status;
  lost_erases_line = error_is_terminal();
  [[maybe_unused]] static const bool installed =
      AddVectoredExceptionHandler(1, end_on_lost_page) != nullptr;
}

struct MappedFile::State {
  Handle file;
  Handle mapping;
  char* view = nullptr;
  std::size_t size = 0;
  FILETIME written = {};
};

MappedFile::MappedFile(const std::string& path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.file.reset(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER length;
  if (!s.file.valid() || GetFileType(s.file.get()) != FILE_TYPE_DISK ||
      !GetFileSizeEx(s.file.get(), &length) || length.QuadPart <= 0 ||
      !GetFileTime(s.file.get(), nullptr, nullptr, &s.written))
    return;
  s.size = static_cast<std::size_t>(length.QuadPart);
  if (s.size % page_rounding() == 0) return;
  HANDLE mapping = CreateFileMappingW(s.file.get(), nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  if (mapping == nullptr) return;
  s.mapping.reset(mapping);
  s.view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
  if (s.view == nullptr) return;
  mapped_first = reinterpret_cast<std::uintptr_t>(s.view);
  mapped_end = reinterpret_cast<std::uintptr_t>(s.view) + s.size + 1;
  s.view[s.size] = '\n';
}

MappedFile::~MappedFile() {
  if (state_->view == nullptr) return;
  if (state_->file.valid()) {
    mapped_first = 0;
    mapped_end = 0;
  }
  UnmapViewOfFile(state_->view);
}

bool MappedFile::is_mapped() const { return state_->view != nullptr; }

// The system reads in what a fault needs, and a little around it.
void MappedFile::expect_random_reads() const {}
// A temporary file's pages stay in the system's cache (they are not
// written behind), so there is nothing to read in ahead.
void MappedFile::read_soon(std::size_t, std::size_t) const {}
void MappedFile::done_with(std::size_t, std::size_t) const {}

std::string_view MappedFile::bytes() const { return {state_->view, state_->size}; }

bool MappedFile::changed() const {
  if (!state_->file.valid()) return false;  // a temporary file
  FILETIME now;
  return !GetFileTime(state_->file.get(), nullptr, nullptr, &now) ||
         CompareFileTime(&now, &state_->written) != 0;
}

struct TempFile::State {
  Handle file;
};

MappedFile::MappedFile(const TempFile& file) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (file.size() == 0) return;
  s.size = file.size() - 1;
  HANDLE mapping =
      CreateFileMappingW(file.state_->file.get(), nullptr, PAGE_WRITECOPY, 0, 0, nullptr);
  if (mapping == nullptr) return;
  s.mapping.reset(mapping);
  s.view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 0));
}

TempFile::TempFile(const std::string& folder) : state_(std::make_unique<State>()) {
  // Temporary files are made on several threads at once.
  thread_local std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && !state_->file.valid(); ++attempt) {
    const std::wstring name = wide(folder) + L"\\.natjoin-spill-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(random() % 1000000000);
    state_->file.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                   nullptr));
    if (!state_->file.valid() && GetLastError() != ERROR_FILE_EXISTS) break;
  }
}

TempFile::~TempFile() = default;

bool TempFile::is_open() const { return state_->file.valid(); }

bool TempFile::write(std::string_view bytes) {
  LARGE_INTEGER end = {};
  if (!SetFilePointerEx(state_->file.get(), end, nullptr, FILE_END) ||
      !write_all(state_->file.get(), bytes))
    return false;
  size_ += bytes.size();
  return true;
}

void TempFile::write_behind() {}

std::string folder_of(const std::string& path) { return narrow(folder_of(wide(path))); }

std::string temp_folder() {
  wchar_t path[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, path);
  if (length == 0 || length > MAX_PATH) return ".";
  return narrow(folder_of(std::wstring(path, length)));
}

// ---- The console and the machine

void write(Stream stream, std::string_view text) {
  const HANDLE handle =
      GetStdHandle(stream == Stream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (!GetConsoleMode(handle, &mode)) {
    write_all(handle, text);
    return;
  }
  // A console shows text in its own code page; wide characters show every
  // script.
  const std::wstring shown = wide(text);
  std::wstring_view rest = shown;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 14));
    if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

bool error_is_terminal() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (handle == nullptr || !GetConsoleMode(handle, &mode)) return false;
  // The line is redrawn with "\r" and "\x1b[K", which a console understands
  // once asked to (Windows 10 on).
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::size_t core_count() { return std::max(1u, std::thread::hardware_concurrency()); }

bool& thread_flag() {
  thread_local bool flag = false;
  return flag;
}

std::optional<std::size_t> core_cache_size() {
  DWORD bytes = 0;
  GetLogicalProcessorInformation(nullptr, &bytes);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(
      bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
  if (entries.empty() || !GetLogicalProcessorInformation(entries.data(), &bytes))
    return std::nullopt;
  for (const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& entry : entries)
    if (entry.Relationship == RelationCache && entry.Cache.Level == 2 && entry.Cache.Size > 0)
      return static_cast<std::size_t>(entry.Cache.Size);
  return std::nullopt;
}

// Handles are bounded only by the memory they take.
std::size_t open_files_limit() { return std::size_t{1} << 16; }

void reserve_open_files(std::size_t) {}

std::optional<std::size_t> memory_limit() {
  std::optional<std::size_t> limit;
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status)) limit = static_cast<std::size_t>(status.ullTotalPhys);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job = {};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr)) {
    const DWORD flags = job.BasicLimitInformation.LimitFlags;
    const auto lower = [&](DWORD flag, std::size_t bytes) {
      if ((flags & flag) != 0 && (!limit || bytes < *limit)) limit = bytes;
    };
    lower(JOB_OBJECT_LIMIT_PROCESS_MEMORY, job.ProcessMemoryLimit);
    lower(JOB_OBJECT_LIMIT_JOB_MEMORY, job.JobMemoryLimit);
  }
  return limit;
}

}  // namespace os
