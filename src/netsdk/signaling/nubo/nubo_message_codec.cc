/*
 * Translates between command records and the TLV items of a message body. Encoding picks the
 * record type from the command's kind and message type and casts extra_data to it. Decoding makes
 * the same choice, fills a record on the stack and passes it to the dispatch callback before
 * returning. The two directions cover different sets of messages, and false means that a
 * combination has no encoder or decoder here. Nested parts such as the mini-SDP and the extensions
 * are built in separate writers and stored as one item.
 */
#include "netsdk/signaling/nubo/nubo_message_codec.h"

#include "netsdk/signaling/nubo/tlv_util.h"

namespace qivnet {
namespace nubo {
namespace {

void PutStrings(TLVWriter* w, uint8_t tag, const std::vector<std::string>& list) {
  for (const std::string& item : list) PutString(w, tag, item);
}

// Tag 4 is written even when there are no tracks. The session part is not in it; it goes out
// through the request extension.
void PutMiniSdp(TLVWriter* w, const MiniSdp& sdp) {
  TLVWriter nested;
  EncodeMiniSdp(sdp, &nested);
  w->PutBytes(4, nested.data(), nested.size());
}

void PutRequestExtension(TLVWriter* w, const RequestExtension& ext) {
  TLVWriter nested;
  PutString(&nested, 1, ext.cookie);
  // A zero tag3 is expressed by leaving the item out, and the session likewise appears only when
  // marked present. The enclosing tag 23 is written in any case.
  if (ext.tag3 != 0) nested.PutU32(3, ext.tag3);
  if (ext.session.present) {
    TLVWriter session;
    EncodeSessionInfo(ext.session, &session);
    nested.PutBytes(7, session.data(), session.size());
  }
  w->PutBytes(23, nested.data(), nested.size());
}

// Body shared by DISC requests and by the final responses that EncodeNuboCommand can write.
void PutCode(TLVWriter* w, const CodeParam& p) {
  w->PutU16(1, p.code);
  PutString(w, 2, p.detail);
}

// The casts are unchecked: extra must be non-null and point at exactly the record that belongs to
// type, otherwise the behaviour is undefined. The null test is made in EncodeNuboCommand.
bool EncodeRequest(TLVWriter* w, uint32_t type, const void* extra) {
  switch (type) {
    case kNuboCon: {
      const auto& p = *static_cast<const ConnectParam*>(extra);
      PutString(w, 3, p.url);
      PutRequestExtension(w, p.extension);
      return true;
    }
    case kNuboPub: {
      const auto& p = *static_cast<const PublishParam*>(extra);
      PutString(w, 3, p.url);
      PutMiniSdp(w, p.sdp);
      w->PutU8(12, p.stream_mode);
      PutRequestExtension(w, p.extension);
      return true;
    }
    case kNuboSub: {
      const auto& p = *static_cast<const SubscribeParam*>(extra);
      PutString(w, 3, p.url);
      PutMiniSdp(w, p.sdp);
      w->PutU8(12, p.stream_mode);
      w->PutU8(24, p.tag24);
      PutRequestExtension(w, p.extension);
      PutStrings(w, 22, p.track_labels);
      return true;
    }
    case kNuboPubU:
    case kNuboSubU: {
      const auto& p = *static_cast<const UpdateParam*>(extra);
      PutString(w, 3, p.url);
      PutMiniSdp(w, p.sdp);
      PutStrings(w, 5, p.updates);
      return true;
    }
    case kNuboStop: {
      const auto& p = *static_cast<const StopParam*>(extra);
      PutString(w, 3, p.url);
      w->PutU16(1, p.code);
      PutString(w, 2, p.detail);
      return true;
    }
    case kNuboDisc:
      PutCode(w, *static_cast<const CodeParam*>(extra));
      return true;
    case kNuboHebt:
      w->PutU8(40, static_cast<const HeartbeatParam*>(extra)->client_role);
      return true;
    case kNuboMtud:
      w->PutU16(10, static_cast<const MtuParam*>(extra)->tag10);
      return true;
    case kNuboMtue: {
      const auto& p = *static_cast<const MtuParam*>(extra);
      w->PutU16(10, p.tag10);
      w->PutU8(11, p.tag11);
      return true;
    }
    case kNuboCtrl: {
      const auto& p = *static_cast<const ControlParam*>(extra);
      PutString(w, 3, p.url);
      w->PutU32(18, p.tag18);
      PutStrings(w, 22, p.items);
      return true;
    }
    case kNuboNoti: {
      const auto& p = *static_cast<const NotifyParam*>(extra);
      w->PutU8(19, p.type);
      w->PutU8(20, p.need_ack);
      PutString(w, 21, p.body);
      w->PutU32(25, p.ssrc);
      return true;
    }
    case kNuboNwrf:
      PutString(w, 3, static_cast<const RefreshParam*>(extra)->value);
      return true;
    // Reached for types without a request body; nothing has been written to w at this point.
    default:
      return false;
  }
}

const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void ReadResponseExtension(const TLVReader& r, ResponseExtension* ext) {
  const std::string value = r.GetString(23);
  TLVReader e(Data(value), value.size(), false);
  ext->cookie = e.GetString(1);
  ext->redirect_address = e.GetString(4);
  e.GetU16(5, &ext->redirect_port);
  ext->tag6 = e.GetString(6);
  rtc::BufferT<uint8_t> session;
  // The session is decoded only if tag 7 exists, so its present flag tells the handler whether one
  // was sent.
  if (e.GetBytes(7, &session) == kTlvFound) {
    DecodeSessionInfo(&ext->session, session.data(), session.size());
  }
}

void ReadMiniSdp(const TLVReader& r, MiniSdp* sdp) {
  const std::string value = r.GetString(4);
  DecodeMiniSdp(sdp, Data(value), value.size());
}

// Lends the record to the handler for the length of one synchronous call. The record is a local of
// the calling decoder, so handlers must copy what they want to keep, and the pointer is cleared so
// that the command does not refer to a dead object. The constant true lets decoders end with this
// call to report that the message was taken.
template <class T>
bool Dispatch(NuboCommand* command, T* record, const NuboDispatch& dispatch) {
  command->extra_data = record;
  dispatch(*command);
  command->extra_data = nullptr;
  return true;
}

bool DecodeCode(NuboCommand* c, const TLVReader& r, bool with_detail, const NuboDispatch& d) {
  CodeParam p;
  r.GetU16(1, &p.code);
  // MTUD responses pass false, so for them the detail stays empty even if tag 2 is in the data.
  if (with_detail) p.detail = r.GetString(2);
  return Dispatch(c, &p, d);
}

bool DecodeFinal(NuboCommand* c, const TLVReader& r, const NuboDispatch& d) {
  switch (c->message_type) {
    case kNuboCon: {
      ConnectResult p;
      r.GetU16(1, &p.code);
      p.detail = r.GetString(2);
      p.trace_id = r.GetString(6);
      ReadResponseExtension(r, &p.extension);
      return Dispatch(c, &p, d);
    }
    case kNuboPub:
    case kNuboSub: {
      PublishResult p;
      ReadMiniSdp(r, &p.sdp);
      r.GetU16(1, &p.code);
      p.detail = r.GetString(2);
      p.trace_id = r.GetString(6);
      // The same field is filled from tag 14 for PUB and tag 15 for SUB; handlers tell them apart
      // by message_type.
      p.tag_value = r.GetString(c->message_type == kNuboPub ? 14 : 15);
      ReadResponseExtension(r, &p.extension);
      return Dispatch(c, &p, d);
    }
    case kNuboPubU:
    case kNuboSubU: {
      UpdateResult p;
      r.GetU16(1, &p.code);
      p.detail = r.GetString(2);
      p.items = GetStringList(r, 22, true);
      ReadMiniSdp(r, &p.sdp);
      return Dispatch(c, &p, d);
    }
    case kNuboStop:
    case kNuboDisc:
    case kNuboHebt:
    case kNuboNoti:
      return DecodeCode(c, r, true, d);
    case kNuboMtud:
      return DecodeCode(c, r, false, d);
    case kNuboNwrf: {
      RefreshResult p;
      r.GetU16(1, &p.code);
      // A refresh result takes only the redirect address and port from tag 23; the other extension
      // fields keep their defaults.
      const std::string value = r.GetString(23);
      TLVReader e(Data(value), value.size(), false);
      p.extension.redirect_address = e.GetString(4);
      e.GetU16(5, &p.extension.redirect_port);
      return Dispatch(c, &p, d);
    }
    // CTRL and MTUE final responses end here, so the handler is not called for them.
    default:
      return false;
  }
}

// Covers the four request types STOP, DISC, CTRL and NOTI. A CON or PUB request, for example, can
// be encoded but is refused here.
bool DecodeRequest(NuboCommand* c, const TLVReader& r, const NuboDispatch& d) {
  switch (c->message_type) {
    case kNuboStop: {
      StopParam p;
      p.url = r.GetString(3);
      r.GetU16(1, &p.code);
      p.detail = r.GetString(2);
      return Dispatch(c, &p, d);
    }
    case kNuboDisc:
      return DecodeCode(c, r, true, d);
    case kNuboCtrl: {
      ControlParam p;
      p.url = r.GetString(3);
      r.GetU32(18, &p.tag18);
      p.items = GetStringList(r, 22, true);
      return Dispatch(c, &p, d);
    }
    case kNuboNoti: {
      // The ssrc of this record stays 0, because tag 25 is not read.
      NotifyParam p;
      r.GetU8(19, &p.type);
      r.GetU8(20, &p.need_ack);
      p.body = r.GetString(21);
      return Dispatch(c, &p, d);
    }
    default:
      return false;
  }
}

}  // namespace

bool EncodeNuboCommand(TLVWriter* w, const NuboCommand& c) {
  // A bare command adds no items, and false is no obstacle to sending it: the container's test
  // wraps a CON request without a record into a 16-byte packet.
  if (c.extra_data == nullptr) return false;
  switch (c.kind) {
    case kNuboRequest:
      // The two excluded types are turned away before the switch in EncodeRequest is reached.
      return c.message_type != kNuboUnassigned && c.message_type != kNuboMobility &&
             EncodeRequest(w, c.message_type, c.extra_data);
    case kNuboFinalResponse:
      // These four types are answered with a code and a detail, so extra_data must be a CodeParam,
      // even for NOTI, whose request uses a NotifyParam.
      if (c.message_type != kNuboStop && c.message_type != kNuboDisc &&
          c.message_type != kNuboCtrl && c.message_type != kNuboNoti) {
        return false;
      }
      PutCode(w, *static_cast<const CodeParam*>(c.extra_data));
      return true;
    case kNuboTempResponse:
      // The type is not examined: a temporary response has the same body for all of them.
      PutString(w, 6, static_cast<const TempResponse*>(c.extra_data)->trace_id);
      return true;
    default:
      return false;
  }
}

// The caller must have set kind and message_type from the packet, as they alone select the
// decoder. True means that the dispatch callback has already run; false means that it was not
// called.
bool DecodeNuboMessage(NuboCommand* c, const TLVReader& r, const NuboDispatch& d) {
  switch (c->kind) {
    case kNuboTempResponse: {
      TempResponse p;
      p.trace_id = r.GetString(6);
      return Dispatch(c, &p, d);
    }
    case kNuboFinalResponse:
      return DecodeFinal(c, r, d);
    case kNuboRequest:
      return DecodeRequest(c, r, d);
    default:
      return false;
  }
}

}  // namespace nubo
}  // namespace qivnet
