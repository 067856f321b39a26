#pragma once
// The fixture of the stores' tests.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <qov/testing/temp_folder.hpp>

namespace qov::testing {

// Opens a Store (stores::HistoryStore or stores::SpoolStore) on a fresh folder; `file` names a stem's file in its
// folder.
template <class Store>
class StoreTest : public ::testing::Test {
protected:
    std::shared_ptr<Store> open_store() {
        auto opened = Store::open(folder.path());
        if (!opened) throw std::runtime_error(opened.error().message);
        return *opened;
    }
    std::filesystem::path file(std::string_view stem) const {
        return store->directory() / (std::string(stem) + ".jsonl");
    }

    TempFolder folder;
    std::shared_ptr<Store> store = open_store();
};

}  // namespace qov::testing
