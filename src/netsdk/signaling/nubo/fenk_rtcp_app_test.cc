/*
 * Checks the signaling container byte by byte: what it writes for a command, what it accepts from
 * a packet and which callback follows. A sender and a receiver container are joined by plain byte
 * vectors, with no network between them. Recorder sits on the receiving side and keeps the order
 * of callbacks plus copies of the values the assertions need. The expected packets are spelled out
 * as literals, so a change of the wire layout shows up here first.
 */
#include "netsdk/signaling/nubo/fenk_rtcp_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netsdk/signaling/nubo/nubo_names.h"

namespace qivnet {
namespace nubo {
namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian bytes of v, built by shifts so that the expected packets do not depend on the host's
// byte order.
Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records what the container hands up; answers every NOTI request from inside the call.
class Recorder : public FenkRtcpAppInterface::FenkRtcpAppHandlerInterface {
 public:
  // Registers itself, and the destructor unregisters. A Recorder must therefore be declared after
  // its container, so that it is destroyed first and the container still exists when RemoveHandler
  // runs.
  explicit Recorder(FenkRtcpApp* app) : app_(app) { app_->SetHandler(this); }
  ~Recorder() override { app_->RemoveHandler(); }

  void OnRequest(const NuboCommand& c) override {
    calls.push_back("request");
    // The copy keeps the extra_data pointer, but the decoder's record lives on the stack only
    // during the call. Later assertions may read the scalar fields of last, not what extra_data
    // points at.
    last = c;
    if (c.message_type == kNuboNoti) {
      // A NOTI request is decoded into a NotifyParam, so the type check above is what makes this
      // cast valid. The body is copied here because the record is gone once the callback returns.
      body = static_cast<const NotifyParam*>(c.extra_data)->body;
      CodeParam ok{200, ""};
      uint8_t block[4096];
      const size_t n =
          app_->Serialize(NuboCommand{c.message_id, 0, kNuboNoti, kNuboFinalResponse, &ok}, block,
                          sizeof(block), 2);
      reply.assign(block, block + n);
    }
  }
  void OnFinalResponse(const NuboCommand& c) override {
    calls.push_back("final");
    last = c;
    // This cast fits only types whose final response is decoded into a CodeParam, as DISC is; the
    // tests deliver no other final responses to a Recorder.
    code = static_cast<const CodeParam*>(c.extra_data)->code;
  }
  void OnTempResponse(const NuboCommand& c) override {
    calls.push_back("temp");
    last = c;
  }
  void OnMobility(const std::string& nonce) override { calls.push_back("mobility:" + nonce); }

  std::vector<std::string> calls;
  NuboCommand last;
  std::string body;
  uint16_t code = 0;
  Bytes reply;

 private:
  FenkRtcpApp* app_;
};

// Fills the block with 0xEE and returns just the n bytes reported as written, so a length that is
// too large would expose the filler. A result of 0 gives an empty vector.
Bytes Serialize(FenkRtcpApp* app, const NuboCommand& c, size_t capacity = 4096) {
  std::vector<uint8_t> block(capacity, 0xEE);
  const size_t n = app->Serialize(c, block.data(), block.size(), 2);
  return Bytes(block.begin(), block.begin() + static_cast<long>(n));
}

TEST(FenkRtcpAppTest, WrapsABareConnectRequest) {
  FenkRtcpApp app;
  EXPECT_NE(app.GetSsrc(), 0u);
  EXPECT_EQ(app.GetReserved(), 0u);
  const Bytes packet = Serialize(&app, NuboCommand{100, 0, kNuboCon, kNuboRequest, nullptr});
  // 0x80 is RTP version 2 in the top two bits with sub type 0 (CON), and 0xCC is 204, the APP
  // packet type. The length field counts 32-bit words minus one: 16 bytes are 4 words, hence 3.
  // The message ends with id 100 as 0x0064.
  EXPECT_EQ(packet, Concat({{0x80, 0xCC, 0x00, 0x03},
                            Be32(app.GetSsrc()),
                            {0x43, 0x4F, 0x4E, 0x00},
                            {0x02, 0x00, 0x00, 0x64}}));
  // The same SSRC on every packet; unassigned types are named "UNKN".
  const Bytes other = Serialize(&app, NuboCommand{1, 0, kNuboUnassigned, kNuboRequest, nullptr});
  // Bytes 4 to 11 hold the SSRC and the four-character name.
  EXPECT_EQ(Bytes(other.begin() + 4, other.begin() + 12),
            Concat({Be32(app.GetSsrc()), {'U', 'N', 'K', 'N'}}));
  EXPECT_STREQ(NuboTypeName(99), "UNKNOWN");
  EXPECT_STREQ(NuboTypeLogName(13), "ipswitch");
  EXPECT_STREQ(SignalCommandName(8), "server");
  EXPECT_STREQ(SignalCommandName(10), "unknown");
}

TEST(FenkRtcpAppTest, PadsTheMessageWithFfToWholeWords) {
  FenkRtcpAppWriter writer(7);
  const uint8_t message[5] = {2, 0, 0, 1, 9};
  const rtc::BufferT<uint8_t>& five = writer.Build(kNuboHebt, message, 5);
  // 12 header bytes and 5 message bytes make 17, padded with three 0xFF to 20, so the length field
  // is 20 / 4 - 1 = 4. The first byte is 0x80 | 7 for HEBT.
  EXPECT_EQ(Bytes(five.data(), five.data() + five.size()),
            Concat({{0x87, 0xCC, 0x00, 0x04},
                    Be32(7),
                    {'H', 'E', 'B', 'T'},
                    {2, 0, 0, 1, 9, 0xFF, 0xFF, 0xFF}}));
  const rtc::BufferT<uint8_t>& four = writer.Build(kNuboPubU, message, 4);
  // Four message bytes already end on a word boundary, so no padding follows: 12 + 4 = 16.
  EXPECT_EQ(four.size(), 16u);
  EXPECT_EQ(four[3], 3);
}

TEST(FenkRtcpAppTest, PacketsTooBigForTheBlockAreNotCopied) {
  FenkRtcpApp app;
  CodeParam code{0, std::string(100, 'x')};
  std::vector<uint8_t> block(64, 0xEE);
  // A detail of 100 bytes cannot fit into 64. The result must be 0 and the filler must be intact,
  // which rules out a partial copy.
  EXPECT_EQ(app.Serialize(NuboCommand{1, 0, kNuboDisc, kNuboRequest, &code}, block.data(),
                          block.size(), 2),
            0u);
  EXPECT_EQ(block, std::vector<uint8_t>(64, 0xEE));
}

TEST(FenkRtcpAppTest, DeliversReceivedCommandsByKind) {
  FenkRtcpApp sender;
  FenkRtcpApp receiver;
  Recorder recorder(&receiver);

  CodeParam disc{403, "denied"};
  const Bytes final_response =
      Serialize(&sender, NuboCommand{321, 0, kNuboDisc, kNuboFinalResponse, &disc});
  EXPECT_TRUE(receiver.Parse(final_response.data(), final_response.size()));
  EXPECT_EQ(recorder.code, 403);
  EXPECT_EQ(recorder.last.message_id, 321);
  // The command was built with ssrc 0, so the value seen here comes from the sender's packet
  // header.
  EXPECT_EQ(recorder.last.ssrc, sender.GetSsrc());
  EXPECT_EQ(recorder.last.message_type, kNuboDisc);

  // A request answered from inside the handler: the lock is recursive.
  NotifyParam noti;
  noti.type = 2;
  noti.body = "body";
  const Bytes request = Serialize(&sender, NuboCommand{5, 0, kNuboNoti, kNuboRequest, &noti});
  EXPECT_TRUE(receiver.Parse(request.data(), request.size()));
  EXPECT_EQ(recorder.body, "body");
  ASSERT_GE(recorder.reply.size(), 16u);
  // The reply serialized inside the callback keeps the NOTI sub type but carries the receiver's
  // own SSRC.
  EXPECT_EQ(recorder.reply[0], 0x80 | kNuboNoti);
  EXPECT_EQ(Bytes(recorder.reply.begin() + 4, recorder.reply.begin() + 8),
            Be32(receiver.GetSsrc()));

  TempResponse temp{"t"};
  Bytes temp_packet = Serialize(&sender, NuboCommand{6, 0, kNuboStop, kNuboTempResponse, &temp});
  // A second RTCP packet behind the first is ignored.
  const Bytes second = Serialize(&sender, NuboCommand{7, 0, kNuboCon, kNuboRequest, nullptr});
  temp_packet.insert(temp_packet.end(), second.begin(), second.end());
  EXPECT_TRUE(receiver.Parse(temp_packet.data(), temp_packet.size()));

  // Kinds the decoder refuses and types without a decoder are not taken.
  const Bytes ack =
      Serialize(&sender, NuboCommand{8, 0, kNuboStop, kNuboFinalResponseAck, nullptr});
  EXPECT_FALSE(receiver.Parse(ack.data(), ack.size()));
  MtuParam mtu{1200, 1};
  // MTUE requests have an encoder but no case in the request decoder, so the packet is well formed
  // and still refused.
  const Bytes mtue = Serialize(&sender, NuboCommand{9, 0, kNuboMtue, kNuboRequest, &mtu});
  EXPECT_FALSE(receiver.Parse(mtue.data(), mtue.size()));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"final", "request", "temp"}));

  receiver.RemoveHandler();
  // With no handler set, a valid packet is still taken and the count of recorded calls stays at
  // three.
  EXPECT_TRUE(receiver.Parse(final_response.data(), final_response.size()));
  EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST(FenkRtcpAppTest, RejectsMalformedPacketsAndTakesMobilityNotices) {
  FenkRtcpApp app;
  Recorder recorder(&app);
  const Bytes good = Concat({{0x86, 0xCC, 0, 3}, Be32(1), {'D', 'I', 'S', 'C'}, {2, 1, 0, 1}});
  struct Case {
    const char* name;
    Bytes packet;
  };
  // Variants of the good packet, each broken in one respect. 0x46 puts 1 in the version bits, and
  // 0xCB is not the APP type. Dropping a byte leaves 15 where the length field promises 16. 0xA6
  // sets the padding bit, but the final pad count is 0.
  const Case rejected[] = {
      {"empty", {}},
      {"version 1", Concat({{0x46, 0xCC, 0, 3}, Bytes(good.begin() + 4, good.end())})},
      {"not APP", Concat({{0x86, 0xCB, 0, 3}, Bytes(good.begin() + 4, good.end())})},
      {"length past the end", Bytes(good.begin(), good.end() - 1)},
      {"payload under 8 bytes", {0x86, 0xCC, 0, 1, 0, 0, 0, 1}},
      {"bad padding", Concat({{0xA6, 0xCC, 0, 3}, Bytes(good.begin() + 4, good.end() - 1), {0}})},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.name);
    // The empty case passes a null pointer with size 0, which Parse has to accept as input and
    // reject.
    EXPECT_FALSE(app.Parse(c.packet.empty() ? nullptr : c.packet.data(), c.packet.size()));
  }
  EXPECT_TRUE(recorder.calls.empty());
  // The good packet has no items after its four message bytes, and it is still delivered as a
  // final response.
  EXPECT_TRUE(app.Parse(good.data(), good.size()));

  // Eleven bytes whose first byte is 0x8D (sub type 13) count as a mobility notice with an empty
  // nonce, even though the second byte is not 0xCC.
  const Bytes short_notice = {0x8D, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(app.Parse(short_notice.data(), short_notice.size()));
  // At 12 bytes the header matters: the type must be 0xCC, and the bytes behind the SSRC become
  // the nonce.
  const Bytes notice = Concat({{0x8D, 0xCC, 0, 2}, Be32(1), {'a', 'b', 'c', 'd'}});
  EXPECT_TRUE(app.Parse(notice.data(), notice.size()));
  const Bytes bad_notice = Concat({{0x8D, 0xCB, 0, 2}, Be32(1), {'a', 'b', 'c', 'd'}});
  EXPECT_FALSE(app.Parse(bad_notice.data(), bad_notice.size()));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"final", "mobility:", "mobility:abcd"}));
}

TEST(FenkRtcpAppTest, RewritesTheMessageIdOnlyInAWholePacket) {
  FenkRtcpApp app;
  Bytes packet = Serialize(&app, NuboCommand{100, 0, kNuboCon, kNuboRequest, nullptr});
  const Bytes before = packet;
  // The id occupies bytes 14 and 15, so 15 bytes are one too few, and the refusal must leave the
  // packet untouched.
  EXPECT_FALSE(app.RewriteMessageId(packet.data(), 15, 0xBEEF));
  EXPECT_EQ(packet, before);
  EXPECT_TRUE(app.RewriteMessageId(packet.data(), packet.size(), 0xBEEF));
  EXPECT_EQ(packet[14], 0xBE);
  EXPECT_EQ(packet[15], 0xEF);
}

}  // namespace
}  // namespace nubo
}  // namespace qivnet
