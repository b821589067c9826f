/*
 * Creates the enabled servers and consumers, hands bare pointers to them to the reader-side
 * setters and the master registry, and withdraws those pointers at teardown. Ownership stays in
 * this object's unique_ptr members, so a pointer must be withdrawn before its object is destroyed.
 * A feed that was not enabled leaves its member null, which the start, stop and flush functions
 * test first.
 */
#include "outputs/local_feeds.h"

#include "decoder/master_output.h"
#include "outputs/beast_out.h"
#include "outputs/raw_feed.h"

namespace zf {

// Listeners stop first; the consumers are unregistered last, yet before the members are destroyed,
// because the registry holds bare pointers.
LocalFeeds::~LocalFeeds() {
  stopEmulation();
  stopBs();
  stopRaw();
  stopBeastOut();
  closeFiles();
  if (text_) unregisterMasterOutput(text_.get());
  if (emuOut_) unregisterMasterOutput(emuOut_.get());
}

void LocalFeeds::configure(const LocalFeedSettings& s) {
  if (s.bs) bs_ = std::make_unique<FeedServer>(textServerConfig("bs", s.bindAddress, s.bsPort));
  if (s.raw) {
    raw_ = std::make_unique<FeedServer>(textServerConfig("raw", s.bindAddress, s.rawPort));
    setRawFeedServer(raw_.get());
  }
  if (s.beastOut) {
    beast_ = std::make_unique<FeedServer>(textServerConfig("beast", s.bindAddress, s.beastOutPort));
    setBeastOutServer(beast_.get());
  }
  if (s.mpx) {
    emu_ = std::make_unique<FeedServer>(emulationServerConfig(s.bindAddress, s.mpxPort));
    EmulationOutput::Config ec;
    ec.server = emu_.get();
    emuOut_ = std::make_unique<EmulationOutput>(ec);
    registerMasterOutput(emuOut_.get());
  }
  // A debug stream alone is enough to need the consumer; bs_ is then null and the consumer gets a
  // null server.
  if (s.bs || s.debugStream != nullptr) {
    BaseStationOutput::Config bc;
    bc.server = bs_.get();
    bc.debugStream = s.debugStream;
    bc.mlatPrefix = s.mlatPrefix;
    text_ = std::make_unique<BaseStationOutput>(bc);
    registerMasterOutput(text_.get());
  }
  if (s.rawRecord) {
    RawRecorder::Config rc;
    rc.directory = s.rawRecordDir;
    rc.maxFiles = s.rawRecordFiles;
    recorder_ = std::make_unique<RawRecorder>(rc);
    setRawRecorder(recorder_.get());
  }
}

// False means either that the feed is off or that the listener did not start.
bool LocalFeeds::startEmulation() { return emu_ && emu_->start(); }
bool LocalFeeds::startBs() { return bs_ && bs_->start(); }
bool LocalFeeds::startRaw() { return raw_ && raw_->start(); }
bool LocalFeeds::startBeastOut() { return beast_ && beast_->start(); }

void LocalFeeds::stopEmulation() {
  if (emu_) emu_->stop();
}
void LocalFeeds::stopBs() {
  if (bs_) bs_->stop();
}
void LocalFeeds::stopRaw() {
  if (raw_) raw_->stop();
}
void LocalFeeds::stopBeastOut() {
  if (beast_) beast_->stop();
}

void LocalFeeds::closeFiles() {
  // Cleared only while it still points at this object's server, so a server installed later by
  // someone else stays.
  if (raw_ && rawFeedServer() == raw_.get()) setRawFeedServer(nullptr);
  if (beast_ && beastOutServer() == beast_.get()) setBeastOutServer(nullptr);
  if (recorder_) {
    if (rawRecorder() == recorder_.get()) setRawRecorder(nullptr);
    recorder_->close();
  }
}

void LocalFeeds::flushCapture() {
  if (recorder_) recorder_->flush();
}


}  // namespace zf
