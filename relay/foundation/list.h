// List<T>: a circular doubly linked list with a sentinel node. Erasing a node destroys
// its value at once; size() walks the list (test empty() where you can). No locks: one
// thread, or the owner's lock. Iterators stay valid until their node is erased.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

#include "relay/foundation/block_pool.h"

namespace mirado {

template <typename T>
class List {
    struct Node {
        explicit Node(const T& v) : value(v) {}
        explicit Node(T&& v) : value(std::move(v)) {}
        Node() = default;
        // A value type that declares `static constexpr bool kPooledListNodes = true`
        // has its nodes recycled through a block pool (block_pool.h): lists that one
        // thread fills and another drains at a high rate, such as a looper's queue.
        static void* operator new(size_t size) {
            if constexpr (kPooled) return PooledAllocation<Node>::allocate(size);
            return ::operator new(size);
        }
        static void operator delete(void* block, size_t size) {
            if constexpr (kPooled) {
                PooledAllocation<Node>::deallocate(block, size);
            } else {
                ::operator delete(block);
            }
        }
        T value{};
        Node* prev = nullptr;
        Node* next = nullptr;
    };
    static constexpr bool kPooled = requires { requires T::kPooledListNodes; };

  public:
    template <typename NodeT, typename ValueT>
    class Iterator {
      public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = ValueT*;
        using reference = ValueT&;

        Iterator() = default;
        explicit Iterator(NodeT* node) : node_(node) {}
        template <typename N, typename V>
        Iterator(const Iterator<N, V>& other) : node_(other.node()) {}

        ValueT& operator*() const { return node_->value; }
        ValueT* operator->() const { return &node_->value; }
        Iterator& operator++() {
            node_ = node_->next;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            node_ = node_->next;
            return old;
        }
        Iterator& operator--() {
            node_ = node_->prev;
            return *this;
        }
        Iterator operator--(int) {
            Iterator old = *this;
            node_ = node_->prev;
            return old;
        }
        template <typename N, typename V>
        bool operator==(const Iterator<N, V>& other) const {
            return node_ == other.node();
        }
        NodeT* node() const { return node_; }

      private:
        NodeT* node_ = nullptr;
    };

    typedef Iterator<Node, T> iterator;
    typedef Iterator<const Node, const T> const_iterator;

    List() : mpMiddle(new Node) { link_self(); }
    List(const List& other) : List() {
        for (const T& v : other) push_back(v);
    }
    List& operator=(const List& other) {
        if (this != &other) {
            clear();
            for (const T& v : other) push_back(v);
        }
        return *this;
    }
    virtual ~List() {
        clear();
        delete mpMiddle;
    }

    bool empty() const { return mpMiddle->next == mpMiddle; }
    // Linear: counts the nodes.
    size_t size() const {
        size_t n = 0;
        for (const Node* p = mpMiddle->next; p != mpMiddle; p = p->next) ++n;
        return n;
    }

    iterator begin() { return iterator(mpMiddle->next); }
    iterator end() { return iterator(mpMiddle); }
    const_iterator begin() const { return const_iterator(mpMiddle->next); }
    const_iterator end() const { return const_iterator(mpMiddle); }

    // Links a copy of `value` in front of `pos`; returns the new node's position.
    iterator insert(iterator pos, const T& value) {
        Node* next = pos.node();
        Node* node = new Node(value);
        node->prev = next->prev;
        node->next = next;
        next->prev->next = node;
        next->prev = node;
        return iterator(node);
    }
    void push_front(const T& value) { insert(begin(), value); }
    void push_back(const T& value) { insert(end(), value); }

    // A node made ahead of its insertion, so that a caller can allocate and copy the
    // value before taking the lock that guards the list. Freed if never inserted.
    class Prepared {
      public:
        explicit Prepared(const T& value) : node_(new Node(value)) {}
        explicit Prepared(T&& value) : node_(new Node(std::move(value))) {}
        ~Prepared() { delete node_; }
        Prepared(const Prepared&) = delete;
        Prepared& operator=(const Prepared&) = delete;
        T& value() { return node_->value; }

      private:
        friend class List;
        Node* node_;
    };

    // Links a prepared node in front of `pos`; returns its position.
    iterator insert(iterator pos, Prepared& prepared) {
        Node* node = prepared.node_;
        prepared.node_ = nullptr;
        Node* next = pos.node();
        node->prev = next->prev;
        node->next = next;
        next->prev->next = node;
        next->prev = node;
        return iterator(node);
    }

    // Moves the node at `it` of `other` (which may be this list) in front of `pos`,
    // without copying or allocating. Returns its new position.
    iterator splice(iterator pos, List& other, iterator it) {
        (void)other;
        Node* node = it.node();
        Node* next = pos.node();
        if (node == next || node->next == next) return it;
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = next->prev;
        node->next = next;
        next->prev->next = node;
        next->prev = node;
        return iterator(node);
    }

    // Moves the nodes [first, last) of `other` (another list) in front of `pos`, in
    // order and in constant time.
    void splice(iterator pos, List& other, iterator first, iterator last) {
        (void)other;
        if (first == last) return;
        Node* head = first.node();
        Node* tail = last.node()->prev;
        head->prev->next = last.node();
        last.node()->prev = head->prev;
        Node* next = pos.node();
        head->prev = next->prev;
        tail->next = next;
        next->prev->next = head;
        next->prev = tail;
    }

    // Unlinks and destroys the node; returns the position of the next one.
    iterator erase(iterator pos) {
        Node* node = pos.node();
        Node* next = node->next;
        node->prev->next = next;
        next->prev = node->prev;
        delete node;
        return iterator(next);
    }
    void clear() {
        Node* p = mpMiddle->next;
        while (p != mpMiddle) {
            Node* next = p->next;
            delete p;
            p = next;
        }
        link_self();
    }

  private:
    void link_self() { mpMiddle->prev = mpMiddle->next = mpMiddle; }

    Node* mpMiddle;
};

}  // namespace mirado
