#include "decode_helper.h"

using store_test = store_fixture;

TEST_F(store_test, reservation_grows_by_at_least_8192_bytes) {
    struct step {
        int64_t reserve;
        int64_t capacity_after;
    };
    const step steps[] = {
        {100, 8192},    {8192, 8192},   {8193, 16384}, {16384, 16384},
        {30000, 30000}, {30001, 38192}, {0, 38192},    {-5, 38192},
    };
    store_new_element();
    for (const step& s : steps) {
        store_reserve(s.reserve);
        EXPECT_EQ(element_list.current->capacity, s.capacity_after) << "reserve " << s.reserve;
    }
}

TEST_F(store_test, first_reservation_takes_the_request_when_larger) {
    store_new_element();
    store_reserve(100000);
    EXPECT_EQ(element_list.current->capacity, 100000);
}

TEST_F(store_test, zero_or_negative_first_reservation_allocates_the_minimum) {
    for (int64_t n : {int64_t{0}, int64_t{-1}}) {
        stream_element* e = store_new_element();
        store_reserve(n);
        EXPECT_EQ(e->capacity, 8192);
        EXPECT_NE(e->data, nullptr);
    }
}

TEST_F(store_test, empty_append_then_trim_leaves_no_buffer) {
    stream_element* e = store_new_element();
    store_append("", 0);
    EXPECT_EQ(e->capacity, 8192);
    store_trim();
    EXPECT_EQ(e->capacity, 0);
    EXPECT_EQ(e->length, 0);
    EXPECT_EQ(e->data, nullptr);
}

TEST_F(store_test, appends_keep_their_bytes_and_trim_fits_the_length) {
    stream_element* e = store_new_element();
    std::string text(10000, 'x');
    store_append("abc", 3);
    store_append(text.data(), 10000);
    EXPECT_EQ(e->length, 10003);
    store_trim();
    EXPECT_EQ(e->capacity, 10003);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(store_data_at(e, 0)), 3), "abc");
    EXPECT_EQ(*store_data_at(e, 10002), 'x');
    uint8_t* before = e->data;
    store_trim(); // equal capacity and length: nothing moves
    EXPECT_EQ(e->data, before);
}

TEST_F(store_test, new_image_is_zeroed_and_kind_is_set) {
    image_record* record = store_new_image();
    EXPECT_EQ(element_list.current->kind, kind_image);
    EXPECT_EQ(element_list.current->image, record);
    EXPECT_EQ(record->usage[17], 0u);
    EXPECT_EQ(record->transparent, 0);
    EXPECT_EQ(element_list.current->data, nullptr);
}

TEST_F(store_test, dropping_the_only_element_empties_the_list) {
    store_new_image();
    store_reserve(50);
    store_drop_current();
    EXPECT_EQ(element_list.head.next, nullptr);
    EXPECT_EQ(element_list.current, &element_list.head);
    stream_element* next = store_new_element();
    EXPECT_EQ(element_list.head.next, next);
}

TEST_F(store_test, dropping_takes_the_last_element_only) {
    stream_element* first = store_new_element();
    store_new_image();
    store_drop_current();
    EXPECT_EQ(element_list.current, first);
    EXPECT_EQ(first->next, nullptr);
    stream_element* replacement = store_new_element();
    EXPECT_EQ(first->next, replacement);
    EXPECT_EQ(stored_elements().size(), 2u);
}

TEST_F(store_test, release_empties_the_list) {
    store_release();
    EXPECT_EQ(element_list.head.next, nullptr);
    store_reset();
    store_new_element();
    store_append("x", 1);
    store_new_image();
    store_release();
    EXPECT_EQ(element_list.head.next, nullptr);
}

TEST(store_death_test, exhaustion_prints_the_fatal_lines_and_exits_1) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            store_reset();
            store_new_element();
            store_reserve(INT64_MAX / 2);
        },
        testing::ExitedWithCode(1), "fatal error, out of memory\nexiting ungracefully\n$");
}
