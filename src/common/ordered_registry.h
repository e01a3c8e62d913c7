#pragma once
// Insertion-ordered map from text to a value, safe to share between threads: every operation
// takes the internal mutex, and readers on other threads iterate over a snapshot().

#include <QString>
#include <QStringList>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

template <typename V>
class OrderedRegistry {
public:
    // An existing key gets the new value and keeps its position.
    void insert(const QString& key, V v)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _find(key);
        if (it != _items.end())
            it->second = std::move(v);
        else
            _items.emplace_back(key, std::move(v));
    }

    bool remove(const QString& key)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _find(key);
        if (it == _items.end())
            return false;
        _items.erase(it);
        return true;
    }

    // The value, or V{} when the key is missing.
    V get(const QString& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _find(key);
        return it == _items.end() ? V{} : it->second;
    }

    bool contains(const QString& key) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _find(key) != _items.end();
    }

    QStringList keys() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        QStringList out;
        out.reserve(static_cast<int>(_items.size()));
        for (const auto& item : _items)
            out.append(item.first);
        return out;
    }

    std::vector<std::pair<QString, V>> snapshot() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items;
    }

    int size() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<int>(_items.size());
    }

    bool empty() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items.empty();
    }

    void clear()
    {
        // Values are destroyed outside the lock: a value's destructor may call back into code
        // that reads this registry.
        std::vector<std::pair<QString, V>> old;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            old.swap(_items);
        }
    }

private:
    using Items = std::vector<std::pair<QString, V>>;

    typename Items::iterator _find(const QString& key)
    {
        return std::find_if(_items.begin(), _items.end(), [&](const auto& item) { return item.first == key; });
    }
    typename Items::const_iterator _find(const QString& key) const
    {
        return std::find_if(_items.begin(), _items.end(), [&](const auto& item) { return item.first == key; });
    }

    mutable std::mutex _mutex;
    Items _items;
};
