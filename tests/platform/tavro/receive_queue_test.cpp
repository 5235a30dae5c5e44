// The receive queue's line for a message it drops names the sender as the
// message gives it, so the name is escaped: one line, whatever it holds.
#include "platform/tavro/receive_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/tavro/tavro.h"
#include "tests/support/log_capture.h"

namespace {

class HeldDelivery : public tavro::Delivery {
 public:
  HeldDelivery(const char *node, const char *service) : bytes_(TAVRO_HDR_SIZE, 0) {
    std::strncpy(bytes_.data() + TAVRO_OFF_MSGSRC, node, TAVRO_NAME_LEN);
    std::strncpy(bytes_.data() + TAVRO_OFF_MSGSRC + TAVRO_NAME_LEN, service, TAVRO_NAME_LEN);
  }
  char *data() override { return bytes_.data(); }
  size_t size() const override { return bytes_.size(); }
  void ack() override {}
  void refuse(const char *) override {}

 private:
  std::vector<char> bytes_;
};

TEST(ReceiveQueue, DroppedMessageNamesItsSenderEscaped) {
  LogCapture log;
  tavro::ReceiveQueue queue;
  queue.open(4);
  // Its sender stopped waiting long ago: the pop drops it.
  ASSERT_EQ(queue.push(std::make_unique<HeldDelivery>("EVIL\nMSG [X] forged\x1b[2J", "S\r\\"), 1),
            nullptr);
  EXPECT_EQ(queue.pop(0), nullptr);
  EXPECT_EQ(queue.dropped(), 1u);
  std::vector<LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_NE(lines[0].text.find("message from EVIL\\x0AMSG [X] forged\\x1B[2J/S\\x0D\\x5C "),
            std::string::npos)
      << lines[0].text;
  std::string text = lines[0].text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  for (unsigned char c : text) EXPECT_GE(c, 0x20) << text;
  queue.close();
}

}  // namespace
