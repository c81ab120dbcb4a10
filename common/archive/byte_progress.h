// How far a backup is, by bytes: the sizes the walk found make the whole. A file's bytes count
// as they go out into the archive (the reading runs ahead of that by the writer's queue);
// what of a file was not read (a blind entry, a skipped file) counts once the file is done.
// The percent never goes back, not even when a file is read again after a failure.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vtx {

class ByteProgress {
 public:
  void Start(int64_t total_bytes);
  // The next file; it stays "begun last" until EndFile.
  void StartFile(std::string name, int64_t size);
  void Read(int64_t bytes);  // of the file begun last
  // Bytes the writer wrote out; they come in the order they were read.
  void Written(int64_t bytes);
  // What of the file begun last waited to be written is gone (its entries were taken back);
  // a new try reads it from its start.
  void RetryFile();
  void EndFile();
  void Finish();  // everything is in the archive

  // Of the whole: 0 to 100; 100 when the whole holds no bytes.
  double Percent() const { return shown_; }

  // The file whose bytes go out now, with the part of it written.
  struct InHand {
    std::string name;
    double percent = 0;
  };
  std::optional<InHand> FileInHand() const;

 private:
  struct File {
    std::string name;
    int64_t size = 0;  // as the walk found it
    int64_t read = 0;
    int64_t written = 0;
    bool ended = false;
  };
  void Update();
  void DropWritten();

  int64_t total_ = 0;
  int64_t written_ = 0;
  int64_t settled_ = 0;     // the bytes of done files that were never read
  std::deque<File> files_;  // not wholly written yet, oldest first
  double shown_ = 0;
};

}  // namespace vtx
