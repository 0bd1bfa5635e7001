#ifndef MORVANE_VECMAP_H
#define MORVANE_VECMAP_H

// A map kept as one sorted array of (key, value) pairs: compact and quick to
// walk in key order, searched by halving; insertion and removal shift the tail.

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

template <class Key, class Value, class Compare = std::less<Key>,
          class Allocator = std::allocator<std::pair<Key, Value>>>
class vecmap {
public:
    typedef Key key_type;
    typedef Value mapped_type;
    typedef std::pair<Key, Value> value_type;
    typedef std::vector<value_type, Allocator> container_type;
    typedef typename container_type::iterator iterator;
    typedef typename container_type::const_iterator const_iterator;

    vecmap() {}
    explicit vecmap(const Compare& cmp) : less(cmp) {}

    // Orders two pairs by their keys.
    bool key_compare(const value_type& a, const value_type& b) const { return less(a.first, b.first); }

    iterator lower_bound(const Key& k)
    {
        return std::lower_bound(data.begin(), data.end(), k,
                                [this](const value_type& p, const Key& key) { return less(p.first, key); });
    }
    const_iterator lower_bound(const Key& k) const
    {
        return std::lower_bound(data.begin(), data.end(), k,
                                [this](const value_type& p, const Key& key) { return less(p.first, key); });
    }

    iterator find(const Key& k)
    {
        iterator it = lower_bound(k);
        return (it != data.end() && !less(k, it->first)) ? it : data.end();
    }
    const_iterator find(const Key& k) const
    {
        const_iterator it = lower_bound(k);
        return (it != data.end() && !less(k, it->first)) ? it : data.end();
    }

    // Removes the pair with key k; true when there was one.
    bool erase(const Key& k)
    {
        iterator it = find(k);
        if (it == data.end())
            return false;
        data.erase(it);
        return true;
    }
    iterator erase(iterator it) { return data.erase(it); }

    Value& operator[](const Key& k)
    {
        iterator it = lower_bound(k);
        if (it == data.end() || less(k, it->first))
            it = data.insert(it, value_type(k, Value()));
        return it->second;
    }

    // Adds pairs whose keys are in order and absent from the map, merging from
    // the back so that every pair already there moves at most once.
    void insert_sorted(const container_type& fresh)
    {
        if (fresh.empty())
            return;
        const size_t kept = data.size();
        // Capacities are powers of two, as insertion one by one grows them:
        // an array given back by one map then fits the next one that grows,
        // not only one that grew through the same sizes.
        if (kept + fresh.size() > data.capacity()) {
            size_t capacity = 1;
            while (capacity < kept + fresh.size())
                capacity *= 2;
            data.reserve(capacity);
        }
        data.resize(kept + fresh.size());
        iterator out = data.end(), a = data.begin() + kept;
        typename container_type::const_iterator b = fresh.end();
        while (b != fresh.begin()) {
            if (a != data.begin() && less(b[-1].first, a[-1].first))
                *--out = std::move(*--a);
            else
                *--out = *--b;
        }
    }

    bool operator==(const vecmap& o) const { return data == o.data; }
    bool operator!=(const vecmap& o) const { return data != o.data; }

    iterator begin() { return data.begin(); }
    iterator end() { return data.end(); }
    const_iterator begin() const { return data.begin(); }
    const_iterator end() const { return data.end(); }
    size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }
    void reserve(size_t n) { data.reserve(n); }
    void clear() { data.clear(); }

private:
    container_type data;
    Compare less;
};

#endif
