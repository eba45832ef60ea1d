/*
 * Turns an incoming dispatch call into a typed event and delivers events one after another. Invoke
 * looks up the argument kinds of the dispatch id, puts the VARIANTs in declared order, converts
 * each one and passes the list to Deliver. Deliver runs the event at once, or copies it into
 * pending_ while another delivery runs or Defer holds events back. The queue is emptied by the
 * outermost Deliver or by Resume, so delivering_, deferred_ and pending_ together decide the
 * order. They have no lock and rely on calls staying on one thread.
 */
#include "service/com/com_event_sink.h"

#include <oleauto.h>

#include <array>
#include <utility>

namespace {

constexpr UINT kMaxArguments = 8;

// The argument kinds of each dispatch id, first argument first.
enum class Kind { kI2, kI4, kBytes, kText };

// Each list has at most one kBytes entry, because Invoke and Deliver carry a single byte count,
// and none is longer than kMaxArguments, the size of Invoke's ordering array.
const std::vector<Kind>* KindsOf(DISPID id) {
  static const std::vector<Kind> kImage = {Kind::kI2, Kind::kI4, Kind::kI2, Kind::kBytes,
                                           Kind::kText};
  static const std::vector<Kind> kVideo = {Kind::kI2, Kind::kI4, Kind::kBytes, Kind::kText};
  static const std::vector<Kind> kText = {Kind::kI2, Kind::kText};
  static const std::vector<Kind> kIo = {Kind::kI2, Kind::kI2};
  switch (id) {
    case 1: case 9: case 10: return &kImage;
    case 2: return &kVideo;
    case 3: case 4: case 5: case 6: case 8: return &kText;
    case 7: return &kIo;
    default: return nullptr;
  }
}

std::u16string FromBstr(BSTR text) {
  // A BSTR may hold zero units inside; the narrowing cuts there.
  return std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
}

// The result is a plain VT_I2 or VT_I4, which owns nothing, so callers need no VariantClear. A
// value that does not fit the type fails here and ends the call.
HRESULT ToInteger(const VARIANT& in, VARTYPE type, VARIANT* out) {
  VariantInit(out);
  // VariantChangeType follows references, as a dispatch call's coercion does.
  return VariantChangeType(out, const_cast<VARIANT*>(&in), 0, type);
}

// Unlike integers, texts are not coerced: any other variant type is a mismatch. A null BSTR
// becomes monostate, which keeps it distinct from a string of length zero.
HRESULT ToText(const VARIANT& in, EventText* text) {
  if (V_VT(&in) == (VT_BSTR | VT_BYREF)) {
    BSTR* ref = V_BSTRREF(&in);
    if (ref == nullptr || *ref == nullptr) {
      text->value = std::monostate{};
    } else {
      text->value = FromBstr(*ref);
    }
    return S_OK;
  }
  if (V_VT(&in) == VT_BSTR) {
    if (V_BSTR(&in) == nullptr) {
      text->value = std::monostate{};
    } else {
      text->value = FromBstr(V_BSTR(&in));
    }
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

// The data address of the byte array that the variant holds, or null. The
// array is locked only to read the address, as the service keeps it alive
// for the call.
HRESULT ToBytes(const VARIANT& in, EventBytes* bytes, std::size_t* byte_count) {
  const VARIANT* held = &in;
  // Unwraps one level of VARIANT reference; an array passed directly, by value or by reference, is
  // taken by the test below.
  if (V_VT(held) == (VT_VARIANT | VT_BYREF)) {
    held = V_VARIANTREF(held);
    if (held == nullptr) return S_OK;
  }
  SAFEARRAY* array = nullptr;
  if ((V_VT(held) & VT_ARRAY) != 0) {
    array = (V_VT(held) & VT_BYREF) != 0 ? (V_ARRAYREF(held) ? *V_ARRAYREF(held) : nullptr)
                                         : V_ARRAY(held);
  }
  // Having no array is not an error: the event still goes out, with `bytes` and the count as the
  // caller initialised them.
  if (array == nullptr) return S_OK;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
    bytes->data = data;
    std::size_t count = array->cbElements;
    // Element size times the extent of each dimension: one dimension of 640 one-byte elements
    // gives 640.
    for (USHORT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    *byte_count = count;
    SafeArrayUnaccessData(array);
  }
  return S_OK;
}

}  // namespace

ComEventSink::ComEventSink(OmbrelEventHandler* handler, const IID& events_iid)
    : sink_(handler), events_iid_(events_iid) {}

HRESULT ComEventSink::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The null identifier is excluded explicitly, so that an events_iid_ of GUID_NULL cannot match
  // it. No AddRef is needed, as the count is constant.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
      (IsEqualIID(iid, events_iid_) && !IsEqualIID(iid, GUID_NULL))) {
    *object = static_cast<IDispatch*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT ComEventSink::GetTypeInfoCount(UINT*) { return E_NOTIMPL; }
HRESULT ComEventSink::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }
HRESULT ComEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
  return E_NOTIMPL;
}

HRESULT ComEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, UINT* argument_error) {
  const std::vector<Kind>* table_entry = KindsOf(id);
  if (table_entry == nullptr) return S_OK;  // not an event of the table
  const std::vector<Kind>& kinds = *table_entry;
  if (kinds.size() > kMaxArguments) return E_FAIL;
  const UINT given = params != nullptr ? params->cArgs : 0;
  if (given != kinds.size()) return DISP_E_BADPARAMCOUNT;

  // Arranged first to last: positional arguments arrive last-first; a named
  // argument goes to the position its dispatch id gives.
  std::array<const VARIANT*, kMaxArguments> ordered{};
  // `params` is not null here: every list in the table has at least two kinds, so a null one,
  // counted as 0 arguments, was refused above.
  const UINT named = params->cNamedArgs;
  if (named > given) return DISP_E_BADPARAMCOUNT;
  for (UINT i = 0; i < named; ++i) {
    const DISPID position = params->rgdispidNamedArgs[i];
    if (position < 0 || position >= static_cast<DISPID>(kMaxArguments)) return E_FAIL;
    if (position >= static_cast<DISPID>(given) || ordered[position] != nullptr) {
      return DISP_E_PARAMNOTFOUND;
    }
    ordered[position] = &params->rgvarg[i];
  }
  const UINT positional = given - named;
  // With 4 arguments of which 1 is named, rgvarg[1] goes to position 2 and rgvarg[3] to position
  // 0. Named arguments must therefore take the last positions; one at position 0 collides here.
  // After this loop `given` distinct slots are filled, so no pointer read below is null.
  for (UINT i = 0; i < positional; ++i) {
    // rgvarg[named .. given-1] hold the positional ones, the last first.
    const UINT position = positional - 1 - i;
    if (ordered[position] != nullptr) return DISP_E_PARAMNOTFOUND;
    ordered[position] = &params->rgvarg[named + i];
  }

  std::vector<EventArgument> arguments;
  arguments.reserve(kinds.size());
  std::size_t byte_count = 0;  // of the one byte-array argument, if any
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const VARIANT& in = *ordered[i];
    HRESULT hr = S_OK;
    switch (kinds[i]) {
      case Kind::kI2:
      case Kind::kI4: {
        VARIANT value;
        hr = ToInteger(in, kinds[i] == Kind::kI2 ? VT_I2 : VT_I4, &value);
        if (SUCCEEDED(hr)) {
          if (kinds[i] == Kind::kI2) {
            arguments.emplace_back(static_cast<int16_t>(V_I2(&value)));
          } else {
            arguments.emplace_back(static_cast<int32_t>(V_I4(&value)));
          }
        }
        break;
      }
      case Kind::kText: {
        EventText text;
        hr = ToText(in, &text);
        if (SUCCEEDED(hr)) arguments.emplace_back(std::move(text));
        break;
      }
      case Kind::kBytes: {
        EventBytes bytes;
        hr = ToBytes(in, &bytes, &byte_count);
        if (SUCCEEDED(hr)) arguments.emplace_back(bytes);
        break;
      }
    }
    if (FAILED(hr)) {
      // The index is reported in rgvarg order: in a positional call with 4 arguments, a failure at
      // i = 1 gives 2.
      if (argument_error != nullptr) *argument_error = given - 1 - static_cast<UINT>(i);
      return hr;
    }
  }

  // Reached only when every argument converted, so a handler never gets a partial event.
  Deliver(id, arguments, byte_count);
  if (result != nullptr) {
    VariantInit(result);
    V_VT(result) = VT_I4;
    V_I4(result) = 0;
  }
  return S_OK;
}

void ComEventSink::Deliver(int32_t dispatch_id, const std::vector<EventArgument>& arguments,
                          std::size_t byte_count) {
  if (delivering_ || deferred_) {
    // A nested or deferred call: keep a copy, since the service frees its arguments
    // when this call returns.
    QueuedEvent queued;
    queued.dispatch_id = dispatch_id;
    for (const EventArgument& argument : arguments) {
      const EventBytes* bytes = std::get_if<EventBytes>(&argument);
      if (bytes == nullptr || bytes->data == nullptr) {
        queued.arguments.push_back(argument);
        continue;
      }
      // The array's own length, whatever the event's size argument says.
      const auto* begin = static_cast<const uint8_t*>(bytes->data);
      // `bytes` is a deque because push_back leaves its existing elements in place; the pointer
      // stored in the copy must outlive later additions and the move into pending_.
      queued.bytes.emplace_back(begin, begin + byte_count);
      EventBytes copy;
      copy.array = &queued.bytes.back();
      queued.arguments.emplace_back(copy);
    }
    pending_.push_back(std::move(queued));
    return;
  }

  delivering_ = true;
  // Clears the flag on every way out, exceptions included; if it stayed set, later events would
  // only be queued.
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{delivering_};
  sink_.Invoke(dispatch_id, arguments);
  while (!pending_.empty()) {
    // Taken off the queue before the call, since a nested event may append to pending_ while the
    // handler runs. Moving the deque keeps its vectors where they are, so the EventBytes pointers
    // stay valid.
    QueuedEvent next = std::move(pending_.front());
    pending_.pop_front();
    sink_.Invoke(next.dispatch_id, next.arguments);
  }
}

void ComEventSink::Resume() {
  // Cleared before the check below, so that a Resume from inside a handler lets an outer Resume
  // loop carry on.
  deferred_ = false;
  if (delivering_) return;  // the running delivery goes on with the queue
  delivering_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{delivering_};
  // A handler that calls Defer stops the loop after its own event; the rest waits for the next
  // Resume.
  while (!pending_.empty() && !deferred_) {
    QueuedEvent next = std::move(pending_.front());
    pending_.pop_front();
    sink_.Invoke(next.dispatch_id, next.arguments);
  }
}
