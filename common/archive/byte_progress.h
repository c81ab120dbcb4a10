// How far a backup is, by bytes: the sizes the walk found make the whole; the file being read
// counts by what was read of it, and once done by its size as found, whatever it held then
// (a blind entry is not read at all). A long file thus moves the percent while it is read, and
// a file read again after a failure never takes it back.
#pragma once

#include <cstdint>

namespace vtx {

class ByteProgress {
 public:
  void Start(int64_t total_bytes);
  // Each try of a file starts its reading again at 0.
  void StartFile(int64_t size);
  void Read(int64_t bytes);
  void EndFile();

  // Of the whole: 0 to 100, never less than before; 100 when the whole holds no bytes.
  double Percent() const { return shown_; }
  // Of the file being read: 0 to 100; 100 for an empty one.
  double FilePercent() const;

 private:
  void Update();

  int64_t total_ = 0;
  int64_t done_ = 0;       // of the files already stored
  int64_t file_size_ = 0;  // as the walk found it
  int64_t file_read_ = 0;
  double shown_ = 0;
};

}  // namespace vtx
