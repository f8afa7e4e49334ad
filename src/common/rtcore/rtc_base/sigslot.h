// Typed signals and slots. A signal keeps its connections (receiver and member function) in
// connection order; a receiver (derived from has_slots<>) keeps the set of signals connected
// to it, so whichever side goes first detaches from the other. Emission calls each member
// directly on the emitting thread.
//
//   class Listener : public sigslot::has_slots<> { public: void OnRead(Socket* s); };
//   sigslot::signal1<Socket*> SignalReadEvent;
//   SignalReadEvent.connect(&listener, &Listener::OnRead);
//   SignalReadEvent(socket);
//
// single_threaded signals belong to one thread. multi_threaded_local signals hold their own
// non-recursive mutex for connect, disconnect and the whole emission, so a receiver must not
// connect to or disconnect from a signal while that signal is emitting on its thread.
#ifndef COMMON_RTCORE_RTC_BASE_SIGSLOT_H_
#define COMMON_RTCORE_RTC_BASE_SIGSLOT_H_

#include <cstring>
#include <list>
#include <mutex>
#include <set>

namespace sigslot {

// Policy whose lock calls do nothing, so a slot may connect to or disconnect from the emitting
// signal without blocking itself.
class single_threaded {
 public:
  void lock() {}
  void unlock() {}
};

class multi_threaded_local {
 public:
  multi_threaded_local() = default;
  // A copy gets its own unlocked mutex, because std::mutex cannot be copied.
  multi_threaded_local(const multi_threaded_local&) {}
  multi_threaded_local& operator=(const multi_threaded_local&) = delete;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

template <class mt_policy>
class lock_block {
 public:
  explicit lock_block(mt_policy* mtx) : mutex_(mtx) { mutex_->lock(); }
  ~lock_block() { mutex_->unlock(); }

 private:
  mt_policy* mutex_;
};

class _signal_base_interface;

// Receiver side, with its three operations held as plain function pointers.
class has_slots_interface {
 private:
  using signal_connect_t = void (*)(has_slots_interface* self, _signal_base_interface* sender);
  using signal_disconnect_t = void (*)(has_slots_interface* self, _signal_base_interface* sender);
  using disconnect_all_t = void (*)(has_slots_interface* self);

  const signal_connect_t m_signal_connect;
  const signal_disconnect_t m_signal_disconnect;
  const disconnect_all_t m_disconnect_all;

 protected:
  has_slots_interface(signal_connect_t conn, signal_disconnect_t disc, disconnect_all_t disc_all)
      : m_signal_connect(conn), m_signal_disconnect(disc), m_disconnect_all(disc_all) {}
  virtual ~has_slots_interface() {}

 public:
  void signal_connect(_signal_base_interface* sender) { m_signal_connect(this, sender); }
  void signal_disconnect(_signal_base_interface* sender) { m_signal_disconnect(this, sender); }
  void disconnect_all() { m_disconnect_all(this); }
};

// Signal side, as the receiver sees it.
class _signal_base_interface {
 private:
  using slot_disconnect_t = void (*)(_signal_base_interface* self, has_slots_interface* pslot);
  using slot_duplicate_t = void (*)(_signal_base_interface* self,
                                    const has_slots_interface* poldslot,
                                    has_slots_interface* pnewslot);

  const slot_disconnect_t m_slot_disconnect;
  const slot_duplicate_t m_slot_duplicate;

 protected:
  _signal_base_interface(slot_disconnect_t disc, slot_duplicate_t dupl)
      : m_slot_disconnect(disc), m_slot_duplicate(dupl) {}
  ~_signal_base_interface() {}

 public:
  void slot_disconnect(has_slots_interface* pslot) { m_slot_disconnect(this, pslot); }
  void slot_duplicate(const has_slots_interface* poldslot, has_slots_interface* pnewslot) {
    m_slot_duplicate(this, poldslot, pnewslot);
  }
};

// One connection: the receiver, the member function as raw bytes and the routine that casts
// both back and makes the call.
class _opaque_connection {
 private:
  using emit_t = void (*)(const _opaque_connection*);
  template <typename FromT, typename ToT>
  union union_caster {
    FromT from;
    ToT to;
  };

  emit_t pemit;
  has_slots_interface* pdest;
  // Large enough for a member-function pointer of any class, virtual bases included.
  unsigned char pmethod[16];

 public:
  // pd converts to its has_slots_interface base here. DestT survives only in the emitter instance
  // chosen below, which casts back to it.
  template <typename DestT, typename... Args>
  _opaque_connection(DestT* pd, void (DestT::*pm)(Args...)) : pdest(pd) {
    using pm_t = void (DestT::*)(Args...);
    static_assert(sizeof(pm_t) <= sizeof(pmethod), "member function pointer too large");
    using em_t = void (*)(const _opaque_connection*, Args...);
    union_caster<em_t, emit_t> caster;
    caster.from = &_opaque_connection::emitter<DestT, Args...>;
    pemit = caster.to;
    // Copies only the pointer's own size. emitter reads back the same number of bytes, so the tail
    // of pmethod may stay unset.
    std::memcpy(pmethod, &pm, sizeof(pm_t));
  }

  has_slots_interface* getdest() const { return pdest; }

  // Keeps the method and the emitter and changes only the receiver, so newtarget must be of the
  // same class as the old one: emitter casts it to the original DestT.
  _opaque_connection duplicate(has_slots_interface* newtarget) const {
    _opaque_connection res = *this;
    res.pdest = newtarget;
    return res;
  }

  // Args must match the signature given at construction exactly, references included, because
  // pemit is cast back to that function type without a check.
  template <typename... Args>
  void emit(Args... args) const {
    using em_t = void (*)(const _opaque_connection*, Args...);
    union_caster<emit_t, em_t> caster;
    caster.from = pemit;
    (caster.to)(this, args...);
  }

 private:
  template <typename DestT, typename... Args>
  static void emitter(const _opaque_connection* self, Args... args) {
    using pm_t = void (DestT::*)(Args...);
    pm_t pm;
    // The method is copied to the stack and pdest is read before the call, so the slot may erase
    // this very connection; nothing reads self afterwards.
    std::memcpy(&pm, self->pmethod, sizeof(pm_t));
    (static_cast<DestT*>(self->pdest)->*(pm))(args...);
  }
};

// Connection list and bookkeeping shared by signals of different signatures. A receiver in the
// list also holds this signal in its own set. m_current_iterator is the next connection an
// emission will call, so code that erases connections must keep it valid.
template <class mt_policy>
class _signal_base : public _signal_base_interface, public mt_policy {
 protected:
  using connections_list = std::list<_opaque_connection>;

  _signal_base()
      : _signal_base_interface(&_signal_base::do_slot_disconnect, &_signal_base::do_slot_duplicate),
        m_current_iterator(m_connected_slots.end()) {}

  ~_signal_base() { disconnect_all(); }

 private:
  _signal_base& operator=(const _signal_base&) = delete;

 public:
  // The copy reaches the same receivers in the same order and registers with them, so their
  // destruction detaches it too. Its cursor starts at the end: an emission of the source does not
  // carry over.
  _signal_base(const _signal_base& o)
      : _signal_base_interface(&_signal_base::do_slot_disconnect, &_signal_base::do_slot_duplicate),
        m_current_iterator(m_connected_slots.end()) {
    lock_block<mt_policy> lock(this);
    for (const auto& connection : o.m_connected_slots) {
      connection.getdest()->signal_connect(this);
      m_connected_slots.push_back(connection);
    }
  }

  bool is_empty() {
    lock_block<mt_policy> lock(this);
    return m_connected_slots.empty();
  }

  void disconnect_all() {
    lock_block<mt_policy> lock(this);
    // A receiver connected twice is told twice; the second erase from its set finds nothing and
    // does no harm.
    while (!m_connected_slots.empty()) {
      has_slots_interface* pdest = m_connected_slots.front().getdest();
      m_connected_slots.pop_front();
      pdest->signal_disconnect(static_cast<_signal_base_interface*>(this));
    }
    // Ends an emission in progress.
    m_current_iterator = m_connected_slots.end();
  }

  // Removes every connection to pclass, not just the first, since the receiver's set keeps a
  // single entry for this signal. Without a match, pclass is only compared and never called.
  void disconnect(has_slots_interface* pclass) {
    lock_block<mt_policy> lock(this);
    bool found = false;
    auto it = m_connected_slots.begin();
    while (it != m_connected_slots.end()) {
      if (it->getdest() == pclass) {
        // Erasing a list node invalidates only iterators to that node, so the cursor has to step
        // off it first.
        if (m_current_iterator == it) m_current_iterator = std::next(it);
        it = m_connected_slots.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (found) pclass->signal_disconnect(static_cast<_signal_base_interface*>(this));
  }

 private:
  // Reached from the receiver's disconnect_all, which has already taken this signal out of its
  // set. It does not call signal_disconnect, which would lock the receiver again while its lock is
  // held.
  static void do_slot_disconnect(_signal_base_interface* p, has_slots_interface* pslot) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    auto it = self->m_connected_slots.begin();
    while (it != self->m_connected_slots.end()) {
      if (it->getdest() == pslot) {
        // A receiver going away during an emission: the emission moves on to the next one.
        if (self->m_current_iterator == it) self->m_current_iterator = std::next(it);
        it = self->m_connected_slots.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Gives a copied receiver the connections of the old one, appended in their order: with a, b, a
  // in the list and a copied to c, it becomes a, b, a, c, c.
  static void do_slot_duplicate(_signal_base_interface* p, const has_slots_interface* oldtarget,
                                has_slots_interface* newtarget) {
    _signal_base* const self = static_cast<_signal_base*>(p);
    lock_block<mt_policy> lock(self);
    connections_list copies;
    for (const auto& connection : self->m_connected_slots) {
      if (connection.getdest() == oldtarget) copies.push_back(connection.duplicate(newtarget));
    }
    // splice moves the nodes without touching existing iterators, so an emission cursor stays
    // valid.
    self->m_connected_slots.splice(self->m_connected_slots.end(), copies);
  }

 protected:
  // Must stay declared before m_current_iterator, whose initialiser calls end() on it.
  connections_list m_connected_slots;
  typename connections_list::iterator m_current_iterator;
};

// Base for receivers. m_senders holds a connected signal once, however many connections it has,
// and the destructor uses it to detach. The policy here guards this set; a signal locks by its own
// policy, and the two may differ.
template <class mt_policy = single_threaded>
class has_slots : public has_slots_interface, public mt_policy {
 private:
  using sender_set = std::set<_signal_base_interface*>;

 public:
  has_slots()
      : has_slots_interface(&has_slots::do_signal_connect, &has_slots::do_signal_disconnect,
                            &has_slots::do_disconnect_all) {}

  // The copy joins the signals of its source. m_senders is filled directly because signal_connect
  // would take this receiver's lock a second time.
  has_slots(const has_slots& hs)
      : has_slots_interface(&has_slots::do_signal_connect, &has_slots::do_signal_disconnect,
                            &has_slots::do_disconnect_all) {
    lock_block<mt_policy> lock(this);
    for (_signal_base_interface* sender : hs.m_senders) {
      sender->slot_duplicate(&hs, this);
      m_senders.insert(sender);
    }
  }

  has_slots& operator=(const has_slots&) = delete;

  ~has_slots() override { this->disconnect_all(); }

 private:
  static void do_signal_connect(has_slots_interface* p, _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.insert(sender);
  }

  static void do_signal_disconnect(has_slots_interface* p, _signal_base_interface* sender) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    self->m_senders.erase(sender);
  }

  static void do_disconnect_all(has_slots_interface* p) {
    has_slots* const self = static_cast<has_slots*>(p);
    lock_block<mt_policy> lock(self);
    while (!self->m_senders.empty()) {
      sender_set senders;
      senders.swap(self->m_senders);
      for (_signal_base_interface* sender : senders) sender->slot_disconnect(p);
    }
  }

 public:
  // For tests: how many distinct signals are connected to this receiver.
  size_t sender_count() const { return m_senders.size(); }

 private:
  sender_set m_senders;
};

template <class mt_policy, typename... Args>
class signal_with_thread_policy : public _signal_base<mt_policy> {
 private:
  using base = _signal_base<mt_policy>;

 public:
  signal_with_thread_policy() = default;

  // Both arguments must deduce the same desttype, so a method inherited from a base needs the
  // receiver passed as that base. pclass is dereferenced and must not be null.
  template <class desttype>
  void connect(desttype* pclass, void (desttype::*pmemfun)(Args...)) {
    lock_block<mt_policy> lock(this);
    this->m_connected_slots.push_back(_opaque_connection(pclass, pmemfun));
    pclass->signal_connect(static_cast<_signal_base_interface*>(this));
  }

  void emit(Args... args) {
    lock_block<mt_policy> lock(this);
    this->m_current_iterator = this->m_connected_slots.begin();
    while (this->m_current_iterator != this->m_connected_slots.end()) {
      _opaque_connection const& conn = *this->m_current_iterator;
      // Advancing before the call lets a slot remove its own or later connections. With A, B, C
      // the cursor is at B while A runs; if A destroys B, the erase moves the cursor to C, which
      // is called next.
      ++(this->m_current_iterator);
      // Args is spelled out because deduction would turn a reference parameter into a value and so
      // cast to a function type other than the stored one.
      conn.emit<Args...>(args...);
    }
  }

  void operator()(Args... args) { emit(args...); }
};

template <typename... Args>
using signal = signal_with_thread_policy<single_threaded, Args...>;
template <typename mt_policy = single_threaded>
using signal0 = signal_with_thread_policy<mt_policy>;
// The policy comes last here so that it can have a default: signal1<int, multi_threaded_local> is
// signal_with_thread_policy<multi_threaded_local, int>.
template <typename A1, typename mt_policy = single_threaded>
using signal1 = signal_with_thread_policy<mt_policy, A1>;
template <typename A1, typename A2, typename mt_policy = single_threaded>
using signal2 = signal_with_thread_policy<mt_policy, A1, A2>;
template <typename A1, typename A2, typename A3, typename mt_policy = single_threaded>
using signal3 = signal_with_thread_policy<mt_policy, A1, A2, A3>;

}  // namespace sigslot

#endif  // COMMON_RTCORE_RTC_BASE_SIGSLOT_H_
