// Raw capture files: the byte stream read from the receiver, exactly as read
// and before any parsing, recorded into gzip files "raw_<second>.bin.gz" in
// the capture directory; a new file is started after every 5 MB of
// compressed output. At most maxFiles capture files are kept in the
// directory (the oldest go first), so that a /tmp in RAM never fills up.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zf {

class RawRecorder {
 public:
  static constexpr size_t kRotateBytes = 5242880;
  static constexpr size_t kDefaultMaxFiles = 20;

  struct Config {
    std::string directory = "/tmp";
    size_t maxFiles = kDefaultMaxFiles;  // capture files kept, the current one included
    size_t rotateBytes = kRotateBytes;   // compressed bytes per file
  };

  explicit RawRecorder(Config config);
  ~RawRecorder();  // finishes the current file
  RawRecorder(const RawRecorder&) = delete;
  RawRecorder& operator=(const RawRecorder&) = delete;

  // Appends one block read from the receiver (any thread).
  void recordRaw(const uint8_t* bytes, size_t length);
  // Pushes everything recorded so far into the file (a decodable point in
  // the stream); SIGUSR1 asks for it.
  void flush();
  // Finishes the current file (a complete gzip stream); the next block
  // starts a new one.
  void close();

  // The recording flag: set at start, cleared when a file cannot be opened.
  bool recording() const { return recording_.load(std::memory_order_acquire); }
  void setRecording(bool on) { recording_.store(on, std::memory_order_release); }

  std::string currentFile() const;
  // Capture files in the directory, oldest first (full paths).
  std::vector<std::string> captureFiles() const;

 private:
  bool openFileLocked();
  void finishFileLocked();
  void deflateLocked(int flush);
  void writeCompressed(const uint8_t* chunk, size_t length);
  void pruneLocked();

  const Config config_;
  mutable std::mutex mu_;
  std::atomic<bool> recording_{true};
  int fd_ = -1;
  z_stream zs_{};
  bool streamOpen_ = false;
  size_t written_ = 0;  // compressed bytes in the current file
  std::string current_;
  uint8_t out_[32768];
};

// The process-wide recorder the readers' raw-chunk callback writes to.
// Start-up sets it (raw-record = "yes") and clears it after the readers are
// joined. Not owned.
void setRawRecorder(RawRecorder* recorder);
RawRecorder* rawRecorder();
// The raw-chunk callback.
void rawCaptureWrite(const uint8_t* bytes, uint32_t length);
// Finishes the process-wide recorder's current file (a reader that ends).
void closeRawCapture();

}  // namespace zf
