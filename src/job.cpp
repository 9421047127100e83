#include "job.h"

#include <algorithm>
#include <new>
#include <utility>

#include "chain_legs.h"
#include "join.h"
#include "parallel.h"
#include "progress.h"
#include "writer.h"

namespace {

// The size from which an input that can be used where it lies is mapped
// even where it would fit in memory: reading a large input into memory new
// to the process takes longer than mapping it from the system's cache of
// the file.
constexpr std::size_t kMappedFrom = std::size_t{32} << 20;

}  // namespace

// A temporary file that holds the input's text, mapped once it is all
// written, with a line feed behind it.
class InputText::Spool : public ByteSink {
 public:
  explicit Spool(const std::string& folder) : file_(folder), failed_(!file_.is_open()) {}

  void write(std::string_view bytes) override { failed_ = failed_ || !file_.write(bytes); }
  bool failed() const { return failed_; }

  // The text written; nothing if it could not all be written.
  std::string_view map() {
    write("\n");
    if (failed_) return {};
    mapped_ = std::make_unique<os::MappedFile>(file_);
    if (!mapped_->is_mapped()) throw std::bad_alloc();
    return mapped_->bytes();
  }

 private:
  os::TempFile file_;
  bool failed_;
  std::unique_ptr<os::MappedFile> mapped_;
};

InputText::InputText(BigVector<char> bytes) : bytes_(std::move(bytes)) {}

InputText::InputText() = default;
InputText::~InputText() = default;

// An input larger than the room is mapped rather than read: the system then
// keeps in memory only the pages being worked on. So is a large one that is
// used where it lies, as mapping it is faster. One that cannot be mapped (a
// pipe) goes into a temporary file instead, and is mapped from there.
InputText::Taken InputText::take(const std::string& path, std::size_t room,
                                 const FolderChoice& folder, Progress* progress) {
  mapped_ = std::make_unique<os::MappedFile>(path);
  if (mapped_->is_mapped()) {
    const std::size_t size = mapped_->bytes().size();
    std::string_view in_place = mapped_->bytes();
    if (size > room || (size >= kMappedFrom && form_in_place(in_place))) {
      text_ = mapped_->bytes();
      return Taken::kTaken;
    }
  }
  // The size where the file could be mapped; a pipe's is not known.
  if (progress) progress->reading(mapped_->is_mapped() ? mapped_->bytes().size() : 0);
  mapped_.reset();
  std::size_t spooled = 0;
  const os::Overflow overflow{room, [&](std::string_view piece) {
                                if (!spool_) spool_ = std::make_unique<Spool>(folder());
                                spool_->write(piece);
                                spooled += piece.size();
                                if (progress) progress->read(spooled);
                                return !spool_->failed();
                              }};
  const auto read_so_far = [&](std::size_t done) {
    if (progress) progress->read(done);
  };
  switch (os::read_file(path, bytes_, read_so_far, &overflow)) {
    case os::ReadResult::kRead:
      return Taken::kTaken;
    case os::ReadResult::kOverflowed:
    case os::ReadResult::kOverflowFailed:
      text_ = spool_->map();
      spool_failed_ = spool_->failed();
      return spool_failed_ ? Taken::kSpoolFailed : Taken::kTaken;
    default:
      return Taken::kUnreadable;
  }
}

DecodeResult InputText::decode(const FolderChoice& folder, Progress* progress) {
  if (held()) {
    const DecodeResult decoded = decode_text(bytes_, form_);
    text_ = {bytes_.data(), bytes_.size()};
    return decoded;
  }
  if (const std::optional<TextForm> found = form_in_place(text_)) {
    form_ = *found;
    return DecodeResult::kText;
  }
  if (progress) progress->decoding();
  auto utf8 = std::make_unique<Spool>(folder());
  const DecodeResult decoded = decode_utf16_to(text_, form_, *utf8);
  if (decoded != DecodeResult::kText) return decoded;
  text_ = utf8->map();
  spool_failed_ = utf8->failed();
  spool_ = std::move(utf8);
  mapped_.reset();
  return decoded;
}

DecodeResult InputText::check(Progress* progress) {
  if (progress) progress->checking(text_.size());
  survey_ = std::make_unique<TextSurvey>(text_);
  bool nul = false;
  std::size_t done = 0;
  ordered_parallel(
      survey_->pieces(), [&](std::size_t p) { return survey_->survey(p); },
      [&, p = std::size_t{0}](bool found) mutable {
        nul = nul || found;
        done += survey_->piece(p++).size();
        if (progress) progress->checked(done);
      });
  // UTF-16 may hold U+0000, which is a character like any other.
  if (form_ == TextForm::kUtf16Le || form_ == TextForm::kUtf16Be) return DecodeResult::kText;
  return nul ? DecodeResult::kNotText : DecodeResult::kText;
}

TextFault InputText::fault() const { return find_text_fault(text(), form_); }

Input& InputText::input() {
  if (!input_) {
    if (held()) {
      input_.emplace(std::move(bytes_));
    } else {
      input_.emplace(text_, Input::Borrowed{}, survey_.get());
    }
  }
  return *input_;
}

bool InputText::changed() const { return mapped_ && mapped_->changed(); }

Output::Output(const std::string& path, TextForm form, bool write_behind)
    : file_(path), encoded_(file_, form) {
  if (write_behind) file_.write_behind();
}

bool goes_through_files(const std::vector<tabla>& tables, const JoinPlace& place) {
  return !in_one_pass(place_joins(tables, place));
}

void join_relations(const std::vector<tabla>& tables, ResultWriter& result, const JoinPlace& place,
                    Progress* progress, ChainSteps* steps) {
  join_in_legs(tables, result, place_joins(tables, place), place, progress, steps);
}
