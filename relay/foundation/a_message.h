// AMessage: the unit of work that loopers carry: a message code (what), the id of the
// handler that is to receive it (target) and up to 64 named, typed values.
//
// A message is not synchronised: one thread builds and posts it and does not touch it
// afterwards; the handler reads it on its looper's thread. Finders succeed only for an
// item of that name and exactly that type, and leave their out places alone otherwise.
// A 65th distinct name is refused (failed check, tag "AMessage"); the value is then not
// stored. post() to a target without a live handler drops the message silently.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "relay/foundation/a_looper.h"
#include "relay/foundation/a_string.h"
#include "relay/foundation/ref_base.h"

namespace mirado {

struct ABuffer;

struct AMessage : public RefBase {
    enum Type {
        kTypeInt32 = 0,
        kTypeInt64 = 1,
        kTypeSize = 2,
        kTypeFloat = 3,
        kTypeDouble = 4,
        kTypePointer = 5,
        kTypeString = 6,
        kTypeObject = 7,
        kTypeMessage = 8,
        kTypeRect = 9,
        kTypeBuffer = 10,
    };

    static constexpr size_t kMaxNumItems = 64;
    // Items held inside the message itself; the rest (up to kMaxNumItems) live in one
    // block made when the first of them is set. Messages of the relay carry a few values,
    // so most are one small allocation.
    static constexpr size_t kInlineItems = 4;

    explicit AMessage(uint32_t what = 0, ALooper::handler_id target = 0);

    void setWhat(uint32_t what) { mWhat = what; }
    uint32_t what() const { return mWhat; }
    void setTarget(ALooper::handler_id target) { mTarget = target; }
    ALooper::handler_id target() const { return mTarget; }

    // Releases every item.
    void clear();

    void setInt32(const char* name, int32_t value);
    void setInt64(const char* name, int64_t value);
    void setSize(const char* name, size_t value);
    void setFloat(const char* name, float value);
    void setDouble(const char* name, double value);
    void setPointer(const char* name, void* value);
    // A negative length takes the text up to its NUL.
    void setString(const char* name, const char* s, ssize_t len = -1);
    void setString(const char* name, const AString& s);
    void setObject(const char* name, const sp<RefBase>& obj);
    void setMessage(const char* name, const sp<AMessage>& obj);
    void setBuffer(const char* name, const sp<ABuffer>& buffer);
    void setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom);

    bool contains(const char* name) const;

    bool findInt32(const char* name, int32_t* value) const;
    bool findInt64(const char* name, int64_t* value) const;
    bool findSize(const char* name, size_t* value) const;
    bool findFloat(const char* name, float* value) const;
    bool findDouble(const char* name, double* value) const;
    bool findPointer(const char* name, void** value) const;
    bool findString(const char* name, AString* value) const;
    bool findObject(const char* name, sp<RefBase>* obj) const;
    bool findMessage(const char* name, sp<AMessage>* obj) const;
    bool findBuffer(const char* name, sp<ABuffer>* buffer) const;
    bool findRect(const char* name, int32_t* left, int32_t* top, int32_t* right,
                  int32_t* bottom) const;

    // Queues this message (not a copy) for its target, after `delayUs` microseconds.
    void post(int64_t delayUs = 0);

    // Posts and waits, without time-out, for the handler's reply.
    status_t postAndAwaitResponse(sp<AMessage>* response);
    // Sends this message as the reply to `replyID`.
    void postReply(uint32_t replyID);
    // True, with the id, when the sender waits for a reply.
    bool senderAwaitsResponse(uint32_t* replyID) const;

    // A deep copy: nested messages copied too, objects and buffers shared.
    sp<AMessage> dup() const;

    AString debugString(int32_t indent = 0) const;

    size_t countEntries() const { return mNumItems; }
    // The name and type of an item, or null and type 0 past the count.
    const char* getEntryNameAt(size_t index, Type* type) const;

    // Messages are made and freed at a high rate on different threads: their memory
    // comes from a pool (except under AddressSanitizer, which must see every block).
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

  protected:
    ~AMessage() override;

  private:
    struct Rect {
        int32_t mLeft, mTop, mRight, mBottom;
    };

    struct Item {
        union {
            int32_t int32Value;
            int64_t int64Value;
            size_t sizeValue;
            float floatValue;
            double doubleValue;
            void* ptrValue;
            RefBase* refValue;
            AString* stringValue;
            Rect rectValue;
        } u;
        const char* mName;
        size_t mNameLength;
        Type mType;
        // Short names (most of them) are kept here instead of in a block of their own.
        char mShortName[16];
        void setName(const char* name, size_t len);
        void freeName();
    };

    // The item for `name`, emptied for a new value; null when the table is full.
    Item* allocateItem(const char* name);
    void freeItemValue(Item* item);
    const Item* findItem(const char* name, Type type) const;
    size_t findItemIndex(const char* name, size_t len) const;
    void setObjectInternal(const char* name, RefBase* obj, Type type);

    uint32_t mWhat;
    ALooper::handler_id mTarget;
    Item& itemAt(size_t index) {
        return index < kInlineItems ? mInlineItems[index] : mOverflowItems[index - kInlineItems];
    }
    const Item& itemAt(size_t index) const {
        return index < kInlineItems ? mInlineItems[index] : mOverflowItems[index - kInlineItems];
    }
    // Makes room for item `index`; false when the overflow block cannot be had.
    bool reserveItem(size_t index);

    Item mInlineItems[kInlineItems];
    Item* mOverflowItems;
    size_t mNumItems;

    AMessage(const AMessage&) = delete;
    AMessage& operator=(const AMessage&) = delete;
};

}  // namespace mirado
