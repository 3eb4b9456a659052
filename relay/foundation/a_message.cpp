#include "relay/foundation/a_message.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "relay/foundation/a_buffer.h"
#include "relay/foundation/a_looper_roster.h"
#include "relay/foundation/block_pool.h"
#include "relay/foundation/hexdump.h"

namespace mirado {
namespace {

constexpr char kTag[] = "AMessage";
constexpr char kSource[] = "libstagefright/foundation/AMessage";
constexpr size_t kMaxDumpedBuffer = 64;
constexpr char kWhitespace[] =
    "                                        "
    "                                        ";

// True when all four bytes are printable, so 0x61626364 qualifies and is shown as 'abcd', while a
// small code such as 5 has zero bytes and fails. The mask keeps the argument within 0 to 255, the
// range isprint accepts.
bool isFourcc(uint32_t what) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (!isprint(static_cast<int>((what >> shift) & 0xff))) return false;
    }
    return true;
}

}  // namespace

// Must stay paired with the operator delete below: a block taken from PooledAllocation has to go
// back there with its size.
void* AMessage::operator new(size_t size) {
    return PooledAllocation<AMessage>::allocate(size);
}

void AMessage::operator delete(void* block, size_t size) {
    PooledAllocation<AMessage>::deallocate(block, size);
}

AMessage::AMessage(uint32_t what, ALooper::handler_id target)
    : mWhat(what), mTarget(target), mOverflowItems(nullptr), mNumItems(0) {}

AMessage::~AMessage() {
    clear();
    delete[] mOverflowItems;
}

// Makes sure a slot exists for the given index. Inline slots need nothing; the first index past
// them allocates the whole overflow array in one step. Items therefore never move, which matters
// because mName may point into the item itself.
bool AMessage::reserveItem(size_t index) {
    if (index < kInlineItems || mOverflowItems) return true;
    mOverflowItems = new (std::nothrow) Item[kMaxNumItems - kInlineItems];
    return mOverflowItems != nullptr;
}

// Drops names and values but keeps the overflow array, so a message that is filled again needs no
// second allocation. The destructor frees that array after calling this.
void AMessage::clear() {
    for (size_t i = 0; i < mNumItems; ++i) {
        Item* item = &itemAt(i);
        item->freeName();
        freeItemValue(item);
    }
    mNumItems = 0;
}

// Releases whatever the item owns: a string is deleted and a reference is dropped, using this
// message as the id that was given to incStrong. Numbers, rects and raw pointers own nothing. The
// name is left alone because allocateItem keeps it when a value is replaced.
void AMessage::freeItemValue(Item* item) {
    switch (item->mType) {
        case kTypeString:
            delete item->u.stringValue;
            break;
        case kTypeObject:
        case kTypeMessage:
        case kTypeBuffer:
            if (item->u.refValue) item->u.refValue->decStrong(this);
            break;
        default:
            break;
    }
    // The reset leaves a type that owns nothing, so a second call on the same item cannot release
    // the old value again.
    item->mType = kTypeInt32;
}

// Short names live in the item, longer ones on the heap; the strict comparison leaves room for the
// terminator. An old heap name is not freed here, so call this only on a slot that is new or has
// been through freeName. Since mName can point at mShortName, an Item must not be copied as a
// whole.
void AMessage::Item::setName(const char* name, size_t len) {
    char* copy = len < sizeof mShortName ? mShortName : new char[len + 1];
    memcpy(copy, name, len);
    copy[len] = '\0';
    mName = copy;
    mNameLength = len;
}

void AMessage::Item::freeName() {
    if (mName != mShortName) delete[] mName;
    mName = nullptr;
}

// Linear search that compares lengths first, so memcmp runs only on names of equal size. Returns
// mNumItems when nothing matches, which callers test for.
size_t AMessage::findItemIndex(const char* name, size_t len) const {
    size_t i = 0;
    for (; i < mNumItems; ++i) {
        if (len != itemAt(i).mNameLength) continue;
        if (!memcmp(itemAt(i).mName, name, len)) break;
    }
    return i;
}

// Returns the slot for a name, its old value already released, or null when the table is full or
// the overflow array cannot be allocated. The caller must then set type and value together.
// Replacing an existing name still works on a full table, and the item keeps its index and name.
AMessage::Item* AMessage::allocateItem(const char* name) {
    const size_t len = strlen(name);
    size_t i = findItemIndex(name, len);
    Item* item;
    if (i < mNumItems) {
        item = &itemAt(i);
        freeItemValue(item);
    } else {
        if (mNumItems >= kMaxNumItems || !reserveItem(mNumItems)) {
            reportCheckFailed(kTag, kSource, 173, "mNumItems < kMaxNumItems");
            return nullptr;
        }
        i = mNumItems++;
        item = &itemAt(i);
        // The slot holds no value yet, so it gets a type that freeItemValue will not try to
        // release.
        item->mType = kTypeInt32;
        item->setName(name, len);
    }
    return item;
}

// A type mismatch counts as not found: after setInt32, findInt64 on the same name fails, although
// contains returns true.
const AMessage::Item* AMessage::findItem(const char* name, Type type) const {
    size_t i = findItemIndex(name, strlen(name));
    if (i < mNumItems && itemAt(i).mType == type) return &itemAt(i);
    return nullptr;
}

bool AMessage::contains(const char* name) const {
    return findItemIndex(name, strlen(name)) < mNumItems;
}

// Generates a setter and finder for each type stored by plain assignment. The setter silently
// drops the value when no slot is available, and the finder leaves *value untouched when it
// returns false.
#define BASIC_TYPE(NAME, FIELDNAME, TYPENAME)                            \
    void AMessage::set##NAME(const char* name, TYPENAME value) {         \
        Item* item = allocateItem(name);                                 \
        if (!item) return;                                               \
        item->mType = kType##NAME;                                       \
        item->u.FIELDNAME = value;                                       \
    }                                                                    \
    bool AMessage::find##NAME(const char* name, TYPENAME* value) const { \
        const Item* item = findItem(name, kType##NAME);                  \
        if (!item) return false;                                         \
        *value = item->u.FIELDNAME;                                      \
        return true;                                                     \
    }

BASIC_TYPE(Int32, int32Value, int32_t)
BASIC_TYPE(Int64, int64Value, int64_t)
BASIC_TYPE(Size, sizeValue, size_t)
BASIC_TYPE(Float, floatValue, float)
BASIC_TYPE(Double, doubleValue, double)
BASIC_TYPE(Pointer, ptrValue, void*)

#undef BASIC_TYPE

void AMessage::setString(const char* name, const char* s, ssize_t len) {
    // Copied first: `s` may be the very text the item holds now.
    AString* value = new AString(s, len < 0 ? strlen(s) : static_cast<size_t>(len));
    Item* item = allocateItem(name);
    if (!item) {
        // No item took ownership of the copy, so it has to be freed here.
        delete value;
        return;
    }
    item->mType = kTypeString;
    item->u.stringValue = value;
}

// Passing the size avoids the strlen used for a negative len, so a NUL inside the text does not
// shorten the length.
void AMessage::setString(const char* name, const AString& s) {
    setString(name, s.c_str(), static_cast<ssize_t>(s.size()));
}

// Shared by the three reference setters. A null obj is stored as a valid item, so the matching
// finder returns true and yields null.
void AMessage::setObjectInternal(const char* name, RefBase* obj, Type type) {
    Item* item = allocateItem(name);
    if (!item) return;
    item->mType = type;
    // The old value was already released by allocateItem. If it was this same object, the caller's
    // sp keeps it alive until this reference is taken.
    if (obj) obj->incStrong(this);
    item->u.refValue = obj;
}

void AMessage::setObject(const char* name, const sp<RefBase>& obj) {
    setObjectInternal(name, obj.get(), kTypeObject);
}

void AMessage::setMessage(const char* name, const sp<AMessage>& obj) {
    setObjectInternal(name, obj.get(), kTypeMessage);
}

void AMessage::setBuffer(const char* name, const sp<ABuffer>& buffer) {
    setObjectInternal(name, buffer.get(), kTypeBuffer);
}

void AMessage::setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    Item* item = allocateItem(name);
    if (!item) return;
    item->mType = kTypeRect;
    item->u.rectValue = Rect{left, top, right, bottom};
}

bool AMessage::findString(const char* name, AString* value) const {
    const Item* item = findItem(name, kTypeString);
    if (!item) return false;
    *value = *item->u.stringValue;
    return true;
}

bool AMessage::findObject(const char* name, sp<RefBase>* obj) const {
    const Item* item = findItem(name, kTypeObject);
    if (!item) return false;
    *obj = item->u.refValue;
    return true;
}

// The downcast relies on the tag: setMessage and dup store only AMessage pointers under
// kTypeMessage. Assigning to *obj gives the caller its own reference, so the result outlives the
// item.
bool AMessage::findMessage(const char* name, sp<AMessage>* obj) const {
    const Item* item = findItem(name, kTypeMessage);
    if (!item) return false;
    *obj = static_cast<AMessage*>(item->u.refValue);
    return true;
}

bool AMessage::findBuffer(const char* name, sp<ABuffer>* buffer) const {
    const Item* item = findItem(name, kTypeBuffer);
    if (!item) return false;
    *buffer = static_cast<ABuffer*>(item->u.refValue);
    return true;
}

bool AMessage::findRect(const char* name, int32_t* left, int32_t* top, int32_t* right,
                        int32_t* bottom) const {
    const Item* item = findItem(name, kTypeRect);
    if (!item) return false;
    *left = item->u.rectValue.mLeft;
    *top = item->u.rectValue.mTop;
    *right = item->u.rectValue.mRight;
    *bottom = item->u.rectValue.mBottom;
    return true;
}

void AMessage::post(int64_t delayUs) {
    looperRoster().postMessage(this, delayUs);
}

status_t AMessage::postAndAwaitResponse(sp<AMessage>* response) {
    return looperRoster().postAndAwaitResponse(this, response);
}

// This message is the reply itself; replyID is the value that senderAwaitsResponse read from the
// request.
void AMessage::postReply(uint32_t replyID) {
    looperRoster().postReply(replyID, this);
}

// The id is an ordinary int32 item, so clear removes it and dup copies it. The cast restores the
// unsigned value: a stored -1 comes back as 4294967295.
bool AMessage::senderAwaitsResponse(uint32_t* replyID) const {
    int32_t tmp;
    if (!findInt32("replyID", &tmp)) return false;
    *replyID = static_cast<uint32_t>(tmp);
    return true;
}

// Copies strings and nested messages, but shares objects and buffers with the source, so changes
// to a shared buffer's contents show up in both messages.
sp<AMessage> AMessage::dup() const {
    sp<AMessage> msg = new AMessage(mWhat, mTarget);
    // Asking for the first overflow index allocates the whole array. If that fails, the result has
    // the code and target but no items.
    if (mNumItems > kInlineItems && !msg->reserveItem(kInlineItems)) return msg;
    msg->mNumItems = mNumItems;
    for (size_t i = 0; i < mNumItems; ++i) {
        const Item* from = &itemAt(i);
        Item* to = &msg->itemAt(i);
        // Names are rebuilt with setName because a copied mName could point into the source item.
        to->setName(from->mName, from->mNameLength);
        to->mType = from->mType;
        switch (from->mType) {
            case kTypeString:
                to->u.stringValue = new AString(*from->u.stringValue);
                break;
            case kTypeObject:
            case kTypeBuffer:
                to->u.refValue = from->u.refValue;
                // The id is the new message, since that is what its freeItemValue will pass to
                // decStrong.
                if (to->u.refValue) to->u.refValue->incStrong(msg.get());
                break;
            case kTypeMessage: {
                sp<AMessage> copy =
                    from->u.refValue ? static_cast<AMessage*>(from->u.refValue)->dup() : nullptr;
                to->u.refValue = copy.get();
                // The local sp gives up its reference at the end of this block; this extra one
                // belongs to the item and keeps the copy alive.
                if (copy) copy->incStrong(msg.get());
                break;
            }
            default:
                to->u = from->u;
                break;
        }
    }
    return msg;
}

namespace {
// Appends indent spaces, treating a negative value as zero. The size of kWhitespace includes its
// terminator, so the largest usable indent is one less, and larger values are reported and then
// cut to that.
void appendIndent(AString* s, int32_t indent) {
    if (indent < 0) indent = 0;
    if (static_cast<size_t>(indent) >= sizeof kWhitespace) {
        reportCompareFailed(kTag, kSource, 412, "LT", "indent", "sizeof(kWhitespace)",
                            Compare_LT(static_cast<unsigned long>(indent), sizeof kWhitespace));
        indent = sizeof kWhitespace - 1;
    }
    s->append(kWhitespace, static_cast<size_t>(indent));
}
}  // namespace

AString AMessage::debugString(int32_t indent) const {
    AString s = "AMessage(what = ";
    if (isFourcc(mWhat)) {
        s.append(StringPrintf(
            "'%c%c%c%c'", static_cast<char>(mWhat >> 24), static_cast<char>((mWhat >> 16) & 0xff),
            static_cast<char>((mWhat >> 8) & 0xff), static_cast<char>(mWhat & 0xff)));
    } else {
        s.append(StringPrintf("0x%08x", mWhat));
    }
    if (mTarget != 0) s.append(StringPrintf(", target = %d", mTarget));
    s.append(") = {\n");

    for (size_t i = 0; i < mNumItems; ++i) {
        const Item& item = itemAt(i);
        AString line;
        ABuffer* dumped = nullptr;
        switch (item.mType) {
            case kTypeInt32:
                line = StringPrintf("int32_t %s = %d", item.mName, item.u.int32Value);
                break;
            case kTypeInt64:
                line = StringPrintf("int64_t %s = %lld", item.mName,
                                    static_cast<long long>(item.u.int64Value));
                break;
            case kTypeSize:
                line = StringPrintf("size_t %s = %zu", item.mName, item.u.sizeValue);
                break;
            case kTypeFloat:
                line = StringPrintf("float %s = %f", item.mName,
                                    static_cast<double>(item.u.floatValue));
                break;
            case kTypeDouble:
                line = StringPrintf("double %s = %f", item.mName, item.u.doubleValue);
                break;
            case kTypePointer:
                line = StringPrintf("void *%s = %p", item.mName, item.u.ptrValue);
                break;
            case kTypeString:
                line = StringPrintf("string %s = \"%s\"", item.mName, item.u.stringValue->c_str());
                break;
            case kTypeObject:
                line = StringPrintf("RefBase *%s = %p", item.mName,
                                    static_cast<void*>(item.u.refValue));
                break;
            case kTypeBuffer: {
                ABuffer* buffer = static_cast<ABuffer*>(item.u.refValue);
                line = buffer ? StringPrintf("ABuffer *%s = %p (%zu bytes)", item.mName,
                                             static_cast<void*>(buffer), buffer->size())
                              : StringPrintf("ABuffer *%s = NULL", item.mName);
                // Small buffers are shown whole; a large one would drown the message.
                if (buffer && buffer->size() <= kMaxDumpedBuffer) dumped = buffer;
                break;
            }
            case kTypeMessage: {
                AMessage* nested = static_cast<AMessage*>(item.u.refValue);
                line = StringPrintf("AMessage %s = ", item.mName);
                line.append(nested ? nested->debugString(
                                         indent + static_cast<int32_t>(item.mNameLength) + 14)
                                   : AString("NULL"));
                break;
            }
            case kTypeRect:
                line = StringPrintf("Rect %s(%d, %d, %d, %d)", item.mName, item.u.rectValue.mLeft,
                                    item.u.rectValue.mTop, item.u.rectValue.mRight,
                                    item.u.rectValue.mBottom);
                break;
        }
        appendIndent(&s, indent);
        s.append("  ");
        s.append(line);
        s.append("\n");
        if (dumped) {
            hexdump(dumped->data(), dumped->size(),
                    static_cast<size_t>(indent < 0 ? 0 : indent) + 4, &s);
        }
    }
    appendIndent(&s, indent);
    s.append("}");
    return s;
}

// Lets a caller walk the items by index until null comes back. The returned name belongs to the
// item: it survives a new value under that name, but not clear or the end of the message.
const char* AMessage::getEntryNameAt(size_t index, Type* type) const {
    if (index >= mNumItems) {
        *type = kTypeInt32;
        return nullptr;
    }
    *type = itemAt(index).mType;
    return itemAt(index).mName;
}

}  // namespace mirado
