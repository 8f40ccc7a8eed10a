// The arithmetic decoder and the integer decompressor on streams written by a test encoder:
// symbols of small and large alphabets with skewed and changing statistics (so the models adapt
// and rebuild their tables), bits, raw bit fields and integers of every size.
#include "laz/detail/arithmetic_decoder.h"
#include "laz/detail/integer_decompressor.h"
#include "test_encoder.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace {

using laz::detail::ArithmeticDecoder;
using laz::detail::BitModel;
using laz::detail::IntegerDecompressor;
using laz::detail::MemoryInput;
using laz::detail::SymbolModel;
using laz_testing::TestEncoder;
using laz_testing::TestIntegerCompressor;

struct Step {
    int kind; // 0 symbol, 1 bit, 2 raw bits, 3 64-bit integer
    std::uint32_t alphabet;
    std::uint64_t value;
};

TEST(ArithmeticCoding, SymbolsBitsAndRawFieldsDecodeAsWritten) {
    static constexpr std::uint32_t kAlphabets[] = {2, 3, 5, 16, 17, 64, 256, 515, 2048};
    std::mt19937_64 random(1234);
    std::vector<Step> steps;
    for (int i = 0; i < 60000; ++i) {
        const int kind = static_cast<int>(random() % 10 < 7 ? 0 : random() % 3 + 1);
        const std::uint32_t alphabet = kAlphabets[random() % std::size(kAlphabets)];
        std::uint64_t value = 0;
        if (kind == 0) {
            // Skewed, and more so in the second half, so the statistics change under the models.
            const unsigned shift = i < 30000 ? 2 : 5;
            value = (random() % alphabet) >> (random() % (shift + 1));
        } else if (kind == 1) {
            value = random() % 8 == 0 ? 1 : 0;
        } else if (kind == 2) {
            const std::uint32_t bits = static_cast<std::uint32_t>(1 + random() % 32);
            value = random() & (bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
            steps.push_back({kind, bits, value});
            continue;
        } else {
            value = random();
        }
        steps.push_back({kind, alphabet, value});
    }

    auto models = [&] {
        std::vector<SymbolModel> m;
        for (std::uint32_t a : kAlphabets)
            m.emplace_back(a);
        return m;
    };
    auto modelFor = [](std::vector<SymbolModel>& m, std::uint32_t alphabet) -> SymbolModel& {
        for (SymbolModel& model : m)
            if (model.symbols == alphabet)
                return model;
        return m.front();
    };

    TestEncoder encoder;
    std::vector<SymbolModel> encoding = models();
    BitModel encodingBit;
    for (const Step& s : steps) {
        if (s.kind == 0)
            encoder.encodeSymbol(modelFor(encoding, s.alphabet), static_cast<std::uint32_t>(s.value));
        else if (s.kind == 1)
            encoder.encodeBit(encodingBit, static_cast<std::uint32_t>(s.value));
        else if (s.kind == 2)
            encoder.writeBits(s.alphabet, static_cast<std::uint32_t>(s.value));
        else
            encoder.writeInt64(s.value);
    }
    const std::vector<std::uint8_t> bytes = encoder.finish();

    MemoryInput input;
    input.reset(bytes.data(), bytes.size());
    ArithmeticDecoder decoder;
    decoder.start(input);
    std::vector<SymbolModel> decoding = models();
    BitModel decodingBit;
    std::size_t wrong = 0;
    for (const Step& s : steps) {
        std::uint64_t got;
        if (s.kind == 0)
            got = decoder.decodeSymbol(modelFor(decoding, s.alphabet));
        else if (s.kind == 1)
            got = decoder.decodeBit(decodingBit);
        else if (s.kind == 2)
            got = decoder.readBits(s.alphabet);
        else
            got = decoder.readInt64();
        wrong += got == s.value ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_FALSE(input.overrun());
}

TEST(ArithmeticCoding, DecodingPastTheBytesIsMarked) {
    TestEncoder encoder;
    SymbolModel model(256);
    for (std::uint32_t i = 0; i < 100; ++i)
        encoder.encodeSymbol(model, i);
    std::vector<std::uint8_t> bytes = encoder.finish();
    bytes.resize(bytes.size() / 2);
    MemoryInput input;
    input.reset(bytes.data(), bytes.size());
    ArithmeticDecoder decoder;
    decoder.start(input);
    SymbolModel decoding(256);
    for (int i = 0; i < 100; ++i)
        decoder.decodeSymbol(decoding);
    EXPECT_TRUE(input.overrun());
}

// The symbol look-up relies on the value staying below the length, with no bound check: streams
// no encoder writes, four 0xFF bytes first among them, must still decode to symbols of the
// alphabet without reading past a model's table (which the sanitizer build would report).
TEST(ArithmeticCoding, StreamsNoEncoderWritesDecodeInsideTheAlphabets) {
    static constexpr std::uint32_t kAlphabets[] = {2, 3, 17, 33, 256, 516, 2048};
    std::mt19937 random(99);
    std::vector<std::vector<std::uint8_t>> streams;
    streams.emplace_back(4096, std::uint8_t{0xFF});
    std::vector<std::uint8_t> noise(4096);
    for (std::uint8_t& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    noise[0] = noise[1] = noise[2] = noise[3] = 0xFF;
    streams.push_back(noise);
    noise[2] = 0xFE;
    streams.push_back(noise);
    for (const auto& bytes : streams) {
        std::vector<SymbolModel> models;
        for (std::uint32_t alphabet : kAlphabets)
            models.emplace_back(alphabet);
        BitModel bit;
        MemoryInput input;
        input.reset(bytes.data(), bytes.size());
        ArithmeticDecoder decoder;
        decoder.start(input);
        std::size_t outside = 0;
        for (int i = 0; i < 20000; ++i) {
            SymbolModel& model = models[static_cast<std::size_t>(i) % models.size()];
            outside += decoder.decodeSymbol(model) >= model.symbols ? 1 : 0;
            if (i % 7 == 0)
                decoder.decodeBit(bit);
        }
        EXPECT_EQ(outside, 0u);
    }
}

// Models are reset at every chunk, and a reset leaves a model that has decoded nothing since
// its last one as it is; after any number of symbols, before, at and after its updates, a reset
// model must equal a new one in every field and table entry the decoder reads.
TEST(ArithmeticCoding, AResetModelIsANewOne) {
    static constexpr std::uint32_t kAlphabets[] = {2, 17, 256, 2048};
    for (std::uint32_t alphabet : kAlphabets) {
        const SymbolModel fresh(alphabet);
        const std::uint32_t cycle = fresh.symbolsUntilUpdate;
        // One symbol, the first update and the symbols around it, the point after it where the
        // countdown passes its starting value again, and many updates.
        const std::uint32_t counts[] = {0, 1, cycle - 1, cycle, cycle + 1, cycle + 2, 40000};
        for (std::uint32_t count : counts) {
            SCOPED_TRACE(testing::Message() << alphabet << " letters, " << count << " symbols");
            SymbolModel model(alphabet);
            TestEncoder encoder;
            for (std::uint32_t i = 0; i < count; ++i)
                encoder.encodeSymbol(model, i % 3 == 0 ? alphabet - 1 : (i * 7) % alphabet);
            model.reset();
            EXPECT_EQ(model.totalCount, fresh.totalCount);
            EXPECT_EQ(model.updateCycle, fresh.updateCycle);
            EXPECT_EQ(model.symbolsUntilUpdate, fresh.symbolsUntilUpdate);
            for (std::uint32_t k = 0; k < alphabet; ++k) {
                ASSERT_EQ(model.distribution[k], fresh.distribution[k]) << "letter " << k;
                ASSERT_EQ(model.symbolCount[k], fresh.symbolCount[k]) << "letter " << k;
            }
            for (std::uint32_t t = 0; t <= fresh.tableSize + laz::detail::kTableOverhang; ++t) {
                if (fresh.narrowTable != nullptr)
                    ASSERT_EQ(model.narrowTable[t], fresh.narrowTable[t]) << "entry " << t;
                else
                    ASSERT_EQ(model.wideTable[t], fresh.wideTable[t]) << "entry " << t;
            }
        }
    }
}

TEST(ArithmeticCoding, IntegersOfEverySizeAndContextDecodeAsWritten) {
    struct Setup {
        unsigned bits;
        unsigned contexts;
    };
    constexpr Setup kSetups[] = {{8, 6}, {16, 4}, {32, 2}, {32, 22}};
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (const Setup& setup : kSetups) {
        SCOPED_TRACE(setup.bits);
        std::mt19937 random(setup.bits * 100 + setup.contexts);
        const std::int64_t top = setup.bits == 32 ? kMax : (std::int64_t{1} << setup.bits) - 1;
        const std::int64_t bottom = setup.bits == 32 ? kMin : 0;
        std::uniform_int_distribution<std::int64_t> anyValue(bottom, top);
        struct Value {
            std::int32_t prediction, real;
            unsigned context, k;
        };
        std::vector<Value> values;
        TestEncoder encoder;
        TestIntegerCompressor compressor(encoder, setup.bits, setup.contexts);
        std::int32_t last = 0;
        for (int i = 0; i < 20000; ++i) {
            Value v;
            v.context = static_cast<unsigned>(random() % setup.contexts);
            v.prediction = last;
            // Mostly small steps, sometimes anything, and the extremes that wrap around.
            const int pick = static_cast<int>(random() % 10);
            std::int64_t real = pick < 7 ? last + static_cast<std::int64_t>(random() % 201) - 100 : anyValue(random);
            if (pick == 9)
                real = random() % 2 ? top : bottom;
            real = std::min(std::max(real, bottom), top);
            v.real = static_cast<std::int32_t>(real);
            v.k = compressor.compress(v.prediction, v.real, v.context);
            values.push_back(v);
            last = v.real;
        }
        const std::vector<std::uint8_t> bytes = encoder.finish();
        MemoryInput input;
        input.reset(bytes.data(), bytes.size());
        ArithmeticDecoder decoder;
        decoder.start(input);
        IntegerDecompressor decompressor(decoder, setup.bits, setup.contexts);
        std::size_t wrong = 0;
        for (const Value& v : values) {
            const std::int32_t got = decompressor.decompress(v.prediction, v.context);
            wrong += got == v.real && decompressor.k() == v.k ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_FALSE(input.overrun());
    }
}

} // namespace
