// Shared by the storage tests: small projects written with the project writer, raw SQL on their
// databases, and the message of a failing call.
#pragma once

#include "platform/text.h"

#include "quelmar_writer.h"
#include "storage/storage.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

namespace storage_test {

namespace qw = quelmar::writer;
using quelmar::Point;
using testing_support::TempDir;

inline Point point(double x, double y, double z, std::uint32_t color = qw::rgba(10, 20, 30)) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.color = color;
    return p;
}

// n distinct points with every member set, so that a reader that drops or mixes fields shows.
inline std::vector<Point> distinctPoints(std::size_t n) {
    std::vector<Point> points;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<double>(i);
        Point p = point(k, 2 * k + 0.25, static_cast<double>(i % 10),
                        qw::rgba(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i * 7),
                                 static_cast<std::uint8_t>(i * 13), static_cast<std::uint8_t>(255 - i % 100)));
        p.intensity = static_cast<std::uint16_t>(i * 31);
        p.classification = static_cast<std::uint8_t>(i % 5);
        p.returnNumber = static_cast<std::uint8_t>(1 + i % 3);
        p.time = k * 0.5;
        points.push_back(p);
    }
    return points;
}

inline void expectSamePoints(std::span<const Point> actual, std::span<const Point> expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].x, expected[i].x);
        EXPECT_EQ(actual[i].y, expected[i].y);
        EXPECT_EQ(actual[i].z, expected[i].z);
        EXPECT_EQ(actual[i].color, expected[i].color);
        EXPECT_EQ(actual[i].intensity, expected[i].intensity);
        EXPECT_EQ(actual[i].classification, expected[i].classification);
        EXPECT_EQ(actual[i].returnNumber, expected[i].returnNumber);
        EXPECT_EQ(actual[i].time, expected[i].time);
    }
}

// Runs SQL on a database file, outside the code under test.
inline void sql(const std::filesystem::path& database, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::utf8FromPath(database).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The first value of the first row, as text.
inline std::string sqlValue(const std::filesystem::path& database, const std::string& query) {
    sqlite3* db = nullptr;
    sqlite3_open(platform::utf8FromPath(database).c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<error>";
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// The message of the std::exception the call throws, or "<no exception>".
inline std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// A project with the given clouds, written to dir/Site.qlm.
inline qw::WrittenProject writeProject(const TempDir& dir, std::vector<qw::CloudSpec> clouds) {
    qw::ProjectSpec plan;
    plan.projectFile = dir / "Site.qlm";
    plan.clouds = std::move(clouds);
    return qw::writeProject(plan);
}

// Every point the visit delivers, one vector per batch.
inline std::vector<std::vector<Point>> visitBatches(const quelmar::Project& project, const quelmar::Cloud& cloud,
                                                    const quelmar::PointExportAppearance& appearance = {}) {
    std::vector<std::vector<Point>> batches;
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(project, cloud, appearance, progress, [&](std::span<const Point> batch) {
        batches.emplace_back(batch.begin(), batch.end());
    });
    return batches;
}

inline std::vector<Point> flatten(const std::vector<std::vector<Point>>& batches) {
    std::vector<Point> all;
    for (const auto& batch : batches)
        all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

} // namespace storage_test
