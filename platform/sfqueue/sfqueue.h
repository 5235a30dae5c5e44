// The queue server: durable store queues behind three interfaces, made by a
// factory from their class and interface identifiers.
//
// A store queue is a directory at the store file name holding append-only
// segment files of framed records and a head file (docs/queues.md). The
// three objects initialised with the same store file name share one queue.
// Results are HRESULT-like: 0 success, negative failure.
#ifndef SFQUEUE_SFQUEUE_H
#define SFQUEUE_SFQUEUE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sfq {

constexpr int32_t hr(uint32_t v) { return static_cast<int32_t>(v); }

inline constexpr int32_t SFQ_OK = 0;
inline constexpr int32_t SFQ_E_FAIL = hr(0x80004005u);         // any other failure
inline constexpr int32_t SFQ_E_NOINTERFACE = hr(0x80004002u);  // unknown interface id
inline constexpr int32_t SFQ_E_NOCLASS = hr(0x80040154u);      // unknown class id
inline constexpr int32_t SFQ_E_INVALIDARG = hr(0x80070057u);   // bad argument
inline constexpr int32_t SFQ_E_NOTINIT = hr(0x8007139Fu);      // Initialize has not succeeded
inline constexpr int32_t SFQ_E_TOOLARGE = hr(0x80070018u);     // record above the size limit
inline constexpr int32_t SFQ_E_BUFFER = hr(0x8007007Au);       // record larger than the buffer
inline constexpr int32_t SFQ_E_QUEUEFULL = hr(0x80040201u);    // maximum queue file size reached
inline constexpr int32_t SFQ_E_DISKFULL = hr(0x80070070u);     // no room on the disk
inline constexpr int32_t SFQ_E_IO = hr(0x8007001Fu);           // read, write or sync failed
inline constexpr int32_t SFQ_E_EMPTY = hr(0x80040202u);        // remove on an empty queue

// Class and interface identifiers.
inline constexpr const char *CLSID_SFQueueAdmin = "b677a662-18b0-494e-8008-9635606f2f25";
inline constexpr const char *IID_ISFQueueAdmin = "88f0dc20-8471-42a5-9728-7aa1abe6bf97";
inline constexpr const char *CLSID_SFQueueReader = "d215de84-ebd9-4ed7-aba8-da4b057e9148";
inline constexpr const char *IID_ISFQueueReader = "e8cb8316-9b52-4180-aec7-7cb5306081f6";
inline constexpr const char *CLSID_SFQueueWriter = "24378c15-ded2-4750-81ac-24fb8d6b8a0f";
inline constexpr const char *IID_ISFQueueWriter = "895159a0-1e0b-4557-bbbb-1794dc9eff23";

// Every object starts with Initialize: queue name, store file name, the
// largest record the writer accepts (size1) and the reader returns (size2),
// the maximum queue file size in MiB (0: no limit), three reserved texts
// and reserved flags (0).
//
// The largest record of a queue until a writer's Initialize sets its own.
inline constexpr int32_t kDefaultMaxRecord = 20971520;
class ISFQueueObject {
 public:
  virtual ~ISFQueueObject() = default;
  virtual int32_t Initialize(const std::string &queue_name, const std::string &store_file,
                             int32_t size1, int32_t size2, int32_t max_file_mb,
                             const std::string &text1, const std::string &text2,
                             const std::string &text3, int32_t flags) = 0;
};

class ISFQueueAdmin : public ISFQueueObject {
 public:
  virtual int32_t Name(std::string *name) = 0;
  virtual int32_t RecordCount(int32_t *count) = 0;   // countA
  virtual int32_t RefusedCount(int32_t *count) = 0;  // countB
  virtual int32_t DamagedCount(int32_t *count) = 0;  // countC
  // Outs in order: mode, text1, value1..3, text2, text3, factor1..3, and
  // the total size in bytes. docs/queues.md says what each means.
  virtual int32_t Summary(int32_t *mode, std::string *text1, int32_t *value1, int32_t *value2,
                          int32_t *value3, std::string *text2, std::string *text3,
                          double *factor1, double *factor2, double *factor3,
                          std::optional<int64_t> *total_bytes) = 0;
  // The first bytes of the oldest record (at most capacity; *length 0 when
  // the queue is empty), read without moving the head and without checking
  // the record's checksum: for figures such as its age. A queue server
  // without it fails with SFQ_E_NOINTERFACE.
  virtual int32_t OldestPrefix(int32_t capacity, void *buffer, int32_t *length) {
    (void)capacity, (void)buffer, (void)length;
    return SFQ_E_NOINTERFACE;
  }
};

class ISFQueueReader : public ISFQueueObject {
 public:
  // Copies the oldest record into buffer; *length is its size, 0 when the
  // queue is empty. The record stays queued.
  virtual int32_t Read(int32_t capacity, void *buffer, int32_t *length) = 0;
  // The read-ahead cursor: copies the record after the one it gave last
  // (the oldest record first) and leaves every record queued; *length 0
  // when it has given them all. Remove drops the oldest record, which is
  // the first the cursor gave; the cursor goes on from where it was.
  // A queue server without a cursor answers SFQ_E_NOINTERFACE.
  virtual int32_t ReadNext(int32_t capacity, void *buffer, int32_t *length) {
    (void)capacity, (void)buffer, (void)length;
    return SFQ_E_NOINTERFACE;
  }
  // The next ReadNext gives the oldest record again.
  virtual int32_t Rewind() { return SFQ_E_NOINTERFACE; }
  // Drops the oldest record.
  virtual int32_t Remove() = 0;
  // Drops the count oldest records (fewer when the queue holds fewer);
  // *removed says how many went. A queue server may do it as one step.
  virtual int32_t RemoveMany(int32_t count, int32_t *removed) {
    *removed = 0;
    for (; *removed < count; ++*removed) {
      int32_t rc = Remove();
      if (rc != SFQ_OK) return rc;
    }
    return SFQ_OK;
  }
  // Drops every stored record; the queue stays usable.
  virtual int32_t Delete() = 0;
};

class ISFQueueWriter : public ISFQueueObject {
 public:
  // The record becomes the newest. Durable against a crash of the process
  // once this returns; against power loss as the sync policy says.
  virtual int32_t Append(const void *record, int32_t length) = 0;
  // Group commit: as Append, but under the every policy the record is not
  // synced until Sync; a writer gives nothing durable to a sender before.
  // Under batched and os it is Append. Written (crash-safe) on return.
  virtual int32_t AppendGrouped(const void *record, int32_t length) {
    return Append(record, length);
  }
  // Makes every grouped append so far durable: one fdatasync for them all.
  virtual int32_t Sync() { return SFQ_OK; }
  // As Append (grouped: AppendGrouped) of the record that is head then
  // body, written from the two places without joining them first.
  virtual int32_t AppendParts(const void *head, int32_t head_length, const void *body,
                              int32_t body_length, bool grouped) {
    if (!head || head_length <= 0 || body_length < 0 || (body_length > 0 && !body) ||
        head_length > INT32_MAX - body_length)
      return SFQ_E_INVALIDARG;
    if (body_length == 0) return grouped ? AppendGrouped(head, head_length) : Append(head, head_length);
    std::string record(static_cast<const char *>(head), static_cast<size_t>(head_length));
    record.append(static_cast<const char *>(body), static_cast<size_t>(body_length));
    const int32_t length = static_cast<int32_t>(record.size());
    return grouped ? AppendGrouped(record.data(), length) : Append(record.data(), length);
  }
};

// Makes the object of clsid and stores it in *object as the interface iid
// names (ISFQueueAdmin*, ISFQueueReader* or ISFQueueWriter*); the caller
// owns it and deletes it through that interface. Identifiers match in any
// letter case, with or without braces.
int32_t SFQueueCreateInstance(std::string_view clsid, std::string_view iid, void **object);

// Sync on each of the writers, with one sync for many: under the every
// policy the queues of this server's writers that lie on one filesystem
// are synced by one syncfs when there are enough of them (as the batched
// policy's flusher does), each on its own when that fails. Any other
// writer gets its own Sync. A writer's records are durable when this
// returns SFQ_OK, exactly as after its Sync; else the first failure.
int32_t SyncWriters(ISFQueueWriter *const *writers, size_t count);

}  // namespace sfq

#endif
