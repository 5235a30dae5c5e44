// A pause record whose removal fails: the failure is written, the record
// stays at the head, and it pauses the thread again after a resume.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "forward/forward_registry.h"
#include "forward_fixture.h"
#include "platform/sfqueue/sfqueue.h"
#include "queues/sf_queue_objects_testing.h"

namespace {

// Read inside the wrapped reader's removal calls and flipped by the test while the spawned thread
// may be running, hence atomic.
std::atomic<bool> gFailRemoves{false};

// The real reader, whose removals fail while gFailRemoves is set.
class FailingReader : public sfq::ISFQueueReader {
 public:
  explicit FailingReader(sfq::ISFQueueReader *real) : real_(real) {}
  int32_t Initialize(const std::string &a, const std::string &b, int32_t c, int32_t d, int32_t e,
                     const std::string &f, const std::string &g, const std::string &h,
                     int32_t i) override {
    return real_->Initialize(a, b, c, d, e, f, g, h, i);
  }
  int32_t Read(int32_t capacity, void *buffer, int32_t *length) override {
    return real_->Read(capacity, buffer, length);
  }
  int32_t ReadNext(int32_t capacity, void *buffer, int32_t *length) override {
    return real_->ReadNext(capacity, buffer, length);
  }
  int32_t Rewind() override { return real_->Rewind(); }
  // The flag is checked on every call, so one open reader can fail now and succeed later. A
  // failing call never reaches the real reader, which leaves the record at the head of the queue.
  int32_t Remove() override { return gFailRemoves ? sfq::SFQ_E_IO : real_->Remove(); }
  int32_t RemoveMany(int32_t count, int32_t *removed) override {
    if (!gFailRemoves) return real_->RemoveMany(count, removed);
    *removed = 0;
    return sfq::SFQ_E_IO;
  }
  int32_t Delete() override { return real_->Delete(); }

 private:
  // Owns the reader it wraps: deleting the wrapper deletes the real one too.
  std::unique_ptr<sfq::ISFQueueReader> real_;
};

// Wraps readers only, and only when creation succeeded; every other interface and every failure
// passes through unchanged. The cast to the interface type comes before the pointer becomes void*,
// because the caller casts it back to that same type.
int32_t failingFactory(std::string_view clsid, std::string_view iid, void **object) {
  int32_t rc = sfq::SFQueueCreateInstance(clsid, iid, object);
  if (rc >= 0 && iid == sfq::IID_ISFQueueReader)
    *object = static_cast<sfq::ISFQueueReader *>(
        new FailingReader(static_cast<sfq::ISFQueueReader *>(*object)));
  return rc;
}

class PauseRecord : public ForwardFixture {
 protected:
  void SetUp() override {
    ForwardFixture::SetUp();
    // Swapped in before a test adds its destination, so readers created from then on are wrapped.
    old_ = SetSFQueueFactory(&failingFactory);
  }
  void TearDown() override {
    // Removals work again before the base teardown runs, and the old factory returns only after
    // it.
    gFailRemoves = false;
    ForwardFixture::TearDown();
    SetSFQueueFactory(old_);
  }
  SFQueueFactory old_ = nullptr;
};

TEST_F(PauseRecord, FailedRemovalIsWrittenAndPausesAgainAfterAResume) {
  addDestination(2, "NEWNODE", "CLIENT", false);
  queuePauseRecord(2);
  // Set before spawn, so the thread's first attempt to remove the pause record already fails.
  gFailRemoves = true;
  spawn(2);
  const std::string processed = "TAVRO_TT_COLLAB_PAUSE_SOURCE processed for";
  ASSERT_TRUE(log_.WaitForLine(processed));
  EXPECT_EQ(log_.Count("Client [NEWNODE,CLIENT] entry=2 pause record could not be removed"), 1)
      << log_.All();
  EXPECT_EQ(log_.Count("13633"), 1) << log_.All();
  EXPECT_EQ(queueLength(2), 1);

  gFailRemoves = false;
  ClearForwardPause(2);
  wake(2);
  // Waits for the second occurrence, since the line from the first pause is already in the log.
  ASSERT_TRUE(log_.WaitForLine(processed, 2));
  EXPECT_EQ(queueLength(2), 0);
  EXPECT_TRUE(view(2).paused);
  EXPECT_TRUE(takeSent().empty());  // a pause record is never sent
}

}  // namespace
