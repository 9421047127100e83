#pragma once

// The stages of one run, in the order the driver calls them: take the
// input's text (read, mapped or spooled), decode it, check it, read the
// relations, join them while the text is copied into the output, commit
// the output. The page's
// module and the fuzzer take the same stages.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.h"
#include "byte_sink.h"
#include "os.h"
#include "reader.h"
#include "chain_legs.h"
#include "tabla.h"
#include "text_form.h"

class Progress;
class ResultWriter;
struct ChainSteps;

// The input's text, its form and what holds it: the bytes read into memory
// and decoded there; or, for an input larger than the run's room, the file
// mapped where it lies, or a temporary file mapped in its place where the
// input cannot be mapped (a pipe) or is UTF-16 decoded to UTF-8.
class InputText {
 public:
  enum class Taken {
    kTaken,
    kUnreadable,   // no such file, a folder, a read error
    kSpoolFailed,  // a temporary file could not take the text (a full disk)
  };

  InputText();
  // Bytes already in memory, as read from a file.
  explicit InputText(BigVector<char> bytes);
  InputText(const InputText&) = delete;
  InputText& operator=(const InputText&) = delete;
  ~InputText();

  // Takes the file at `path`: into memory up to `room` bytes, otherwise
  // mapped, or spooled to a temporary file in `folder`; a large file that
  // is used where it lies (not UTF-16) is mapped whatever its size.
  // `progress`, if given, is shown the bytes read.
  Taken take(const std::string& path, std::size_t room, const FolderChoice& folder,
             Progress* progress = nullptr);

  // Finds the text's form and turns it into UTF-8 (or leaves the file's
  // plain bytes): in memory where it is held, into a new temporary file
  // where it is UTF-16 and not held. Returns what is wrong with the text,
  // if anything; spool_failed() tells a temporary file that could not be
  // written.
  DecodeResult decode(const FolderChoice& folder, Progress* progress = nullptr);
  bool spool_failed() const { return spool_failed_; }

  // Searches a text that is not held for NUL bytes, on every core, so that
  // it can be copied into the output beside the join, as a held text is:
  // kNotText where one is found in a text that was not UTF-16. The same
  // pass surveys the text for the reader (TextSurvey), which then need not
  // read it again to count its rows and find its headers. `progress`, if
  // given, is shown the bytes searched.
  DecodeResult check(Progress* progress = nullptr);

  // Where the text that decode refused is faulty, and why.
  TextFault fault() const;

  // The reader of the decoded text; made on the first call.
  Input& input();

  bool held() const { return !mapped_ && !spool_; }
  // The bytes of a held text, or nothing.
  std::size_t held_bytes() const { return held() ? text().size() : 0; }
  TextForm form() const { return form_; }
  // Whether the mapped file was changed by another program while it was read.
  bool changed() const;

 private:
  class Spool;
  std::string_view text() const { return input_ ? input_->bytes() : text_; }

  BigVector<char> bytes_;
  std::unique_ptr<os::MappedFile> mapped_;
  std::unique_ptr<Spool> spool_;
  std::string_view text_;  // the text where it is not in bytes_
  TextForm form_ = TextForm::kBytes;
  bool spool_failed_ = false;
  std::unique_ptr<TextSurvey> survey_;
  std::optional<Input> input_;
};

// The output file in the input's form, written behind where the input is
// not held, and put in place whole on commit() or not at all.
class Output {
 public:
  Output(const std::string& path, TextForm form, bool write_behind);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  ByteSink& sink() { return encoded_; }
  void write_behind() { file_.write_behind(); }
  bool commit() { return file_.commit(); }

 private:
  os::OutputFile file_;
  TextFormSink encoded_;
};

// Whether joining `tables` at `place` goes through temporary files: not in
// a single pass.
bool goes_through_files(const std::vector<tabla>& tables, const JoinPlace& place);

// Joins `tables` left to right into `result` at `place`; throws SpillFailed
// where a temporary file cannot be written. Fills `steps`, if given, with the
// relations on the way where the join sees them (in one pass).
void join_relations(const std::vector<tabla>& tables, ResultWriter& result, const JoinPlace& place,
                    Progress* progress, ChainSteps* steps = nullptr);
