/*
 * Turns the body of one graph node from its source layout into the linked form, appending words to
 * the view in the context and recording fixups and node dependencies as it goes. The opcode picks
 * an encoder from a table: plain layouts are read and written item by item in one walk, while
 * bitmap, value and function nodes are decoded first and then written by their own handler. Item
 * writers return a small code that is kept per step, and the header flags, lead word and function
 * flag are worked out from those codes at the end, so finishBody has to run last. Offsets in the
 * body lead into the data chunk and become references to blocks, either in place over the chunk's
 * bytes or filled by a payload. Prefixes and reference slots live in the context, so the order in
 * which items are written matters.
 */
#include "link/import/node_reencoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "link/functions/variable_access.h"
#include "link/import/link_builder.h"
#include "link/import/node_layouts.h"
#include "link/import/operand_translators.h"
#include "output/block_pool.h"
#include "output/buffer_view.h"
#include "output/data_block.h"

namespace talvex {
namespace {

constexpr float kU16Scale = 1.5259022e-05f;  // 1 / 65535

DataBlock& takeBlock(RelinkContext& context, std::uint64_t alignment) {
  return *allocBlock(*context.link->pool, alignment);
}

// A block over bytes of the data chunk, cut where the chunk ends.
DataBlock& inPlaceBlock(RelinkContext& context, BinaryCursor span, std::uint64_t size, std::uint64_t alignment) {
  // An empty span gets a null pointer so that the block does not point at the end of the chunk.
  // The size is cut to what is left: 64 bytes asked for with 40 remaining gives a block of 40.
  DataBlock& block = takeBlock(context, alignment);
  if (span.remaining == 0) span.ptr = nullptr;
  setBlockBytes(block, span.ptr, std::min(size, span.remaining));
  return block;
}

// The cursor is taken by value, so the caller's own cursor stays in front of the word and a block
// built from it still includes that word.
std::uint32_t peekU32(BinaryCursor cursor) { return readCursorU32(cursor); }

// Working state for one node body, built by encodeNodeBody and passed to the writers. It holds
// references to the context, node and metrics, so it must not outlive that call.
struct NodeWrite {
  RelinkContext& context;
  DecodedNode& node;
  LinkMetrics& metrics;
  // The code each step's writer returned, 0 where nothing was written. finishBody derives the
  // flags from these, so a writer that returns the wrong code changes how the node's operands are
  // described.
  std::array<std::uint8_t, kMaxLayoutSteps> results{};
  // The first value each step read (0 for a step that did not run), for writers that size by an earlier field.
  std::array<std::uint32_t, kMaxLayoutSteps> stepValues{};
  // Offset of the lead word in the view, set by beginBody and used by finishBody. It has a meaning
  // just for layouts with leadWord.
  std::uint64_t leadAt = 0;
};

BufferView& out(NodeWrite& w) { return *w.context.view; }
FunctionCompilerSeam& functions(NodeWrite& w) { return *w.context.link->seams.functions; }
PayloadFactory& payloads(NodeWrite& w) { return *w.context.link->seams.payloads; }
ValueRecordSeam& values(NodeWrite& w) { return *w.context.link->seams.values; }

// ---- item writers, one per item kind ---------------------------------------------------------------------------

using ItemWriter = std::uint8_t (*)(NodeWrite&, const NodeItemRead&);

std::uint8_t writeNothing(NodeWrite&, const NodeItemRead&) { return 0; }

// Items of plain fields are written from the values their read took (0 for a field that did not fit), so the
// bounds are checked once.
std::uint8_t writeNodeRef(NodeWrite& w, const NodeItemRead& item) {
  writeNodeReference(w.context, item.values[0]);
  return 3;
}

std::uint8_t writeU16(NodeWrite& w, const NodeItemRead& item) {
  appendU16(out(w), static_cast<std::uint16_t>(item.values[0]));
  return 0;
}

std::uint8_t writeU16Zero(NodeWrite& w, const NodeItemRead&) {
  appendU16(out(w), 0);
  return 0;
}

std::uint8_t writeU32(NodeWrite& w, const NodeItemRead& item) {
  appendU32(out(w), item.values[0]);
  return 0;
}

// Units of a given width, from the item's values.
template <unsigned Width, unsigned Units>
void writeUnits(NodeWrite& w, const NodeItemRead& item) {
  // Room for the whole group is taken in one step, then the units are stored low byte first. With
  // Width 2, the value 0x1234 becomes the bytes 0x34, 0x12, and bits above the width are dropped.
  std::uint8_t* at = takeViewBytes(out(w), Width * Units);
  for (unsigned u = 0; u < Units; ++u) {
    const std::uint32_t v = item.values[u];
    if constexpr (Width == 4) {
      storeLittleU32(at + 4 * u, v);
    } else {
      for (unsigned b = 0; b < Width; ++b) at[Width * u + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
}

std::uint8_t writeFourBytes(NodeWrite& w, const NodeItemRead& item) {
  writeUnits<1, 4>(w, item);
  return 3;
}

std::uint8_t writeQuad16(NodeWrite& w, const NodeItemRead& item) {
  writeUnits<2, 4>(w, item);
  return 0;
}

std::uint8_t writeTwoU32(NodeWrite& w, const NodeItemRead& item) {
  writeUnits<4, 2>(w, item);
  return 0;
}

std::uint8_t writeTwoU16(NodeWrite& w, const NodeItemRead& item) {
  writeUnits<2, 2>(w, item);
  return 0;
}

std::uint8_t writeFunction(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  // The function's result record is not needed here; the returned code alone goes into the step
  // results. The cursor is a copy, so the item keeps its position.
  FunctionResult ignored;
  return functions(w).translateFunctionOperand(w.context, ignored, out(w), c, 0);
}

// Scalar, pair and colour operands: mode 1 the literal words (code 1), mode 2 a function, else nothing.
template <unsigned LiteralWords>
std::uint8_t writeOperandWords(NodeWrite& w, const NodeItemRead& item) {
  switch (item.mode) {
    case 1:
      writeUnits<4, LiteralWords>(w, item);
      return 1;
    case 2:
      return writeFunction(w, item);
    default:
      return 0;
  }
}

std::uint8_t writeScalar(NodeWrite& w, const NodeItemRead& item) { return writeOperandWords<1>(w, item); }
std::uint8_t writePair(NodeWrite& w, const NodeItemRead& item) { return writeOperandWords<2>(w, item); }
std::uint8_t writeColour(NodeWrite& w, const NodeItemRead& item) { return writeOperandWords<4>(w, item); }

std::uint8_t writeScalarDefault(NodeWrite& w, const NodeItemRead& item) {
  appendU32(out(w), w.node.layout->steps[item.step].defaultBits);
  return 0;
}

std::uint8_t writeGenericDefault(NodeWrite& w, const NodeItemRead& item) {
  // Odd opcodes take four words and even ones a single word, with the same default bits repeated
  // in each lane. The layout pointer must be set by then, which startNode does.
  const unsigned lanes = (w.node.opcode & 1) ? 4 : 1;
  for (unsigned i = 0; i < lanes; ++i) appendU32(out(w), w.node.layout->steps[item.step].defaultBits);
  return 0;
}

std::uint8_t writeInputRef(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  translateInputUid(w.context, c);
  return 0;
}

std::uint8_t writePrefix(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  // Nothing goes into the body here: the prefix is stored in the context and waits for a later
  // operand. An item that uses the prefix must therefore be written after this one.
  readNodePrefix(w.context, item.item == NodeItem::PrefixLiteral ? 1 : 2, c);
  return 0;
}

std::uint8_t writeTailFunction(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  FunctionResult dropped;
  // Where the caller set no tail in the context, the result goes into a local that is thrown away,
  // so the operand is written the same way in both cases.
  FunctionResult& tail = w.context.tail ? *w.context.tail : dropped;
  return functions(w).translateFunctionOperand(w.context, tail, out(w), c, 0);
}

std::uint8_t writeRecordArray(NodeWrite& w, const NodeItemRead& item) {
  RelinkContext& context = w.context;
  BinaryCursor c = item.at;
  const BinaryCursor span = dataSpanAt(context.data, readCursorU32(c));
  // The count was read by an earlier step, so its step must come before the array in the layout.
  // In the single walk a later one would still be 0 at this point.
  const std::uint32_t count = w.stepValues[kRecordCountStep];
  const RecordArrayShape shape = recordArrayShape(w.node.header, context.formatVersion);
  DataBlock* block;
  // Records whose linked shape equals the stored one are referenced where they lie in the chunk.
  // Other shapes get a block with a payload that carries the source span, count and form.
  if (shape.inPlace) {
    block = &inPlaceBlock(context, span, count * shape.recordBytes, 4);
  } else {
    block = &takeBlock(context, 4);
    payloads(w).attachRecordArrayPayload(*block, {span, count, shape.form, shape.wide});
  }
  emitBlockReference(out(w), *block);
  return 0;
}

std::uint8_t writeWordArray(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  const BinaryCursor span = dataSpanAt(w.context.data, readCursorU32(c));
  const std::uint64_t size = wordArrayBytes(w.node.opcode, w.stepValues[kWordCountStep]);
  emitBlockReference(out(w), inPlaceBlock(w.context, span, size, 4));
  return 0;
}

std::uint8_t writeSubRecordList(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  emitBlockReference(out(w), *translateSubRecord(w.context, c, w.metrics));
  return 0;
}

std::uint8_t writeCountedWords(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  const std::uint32_t offset = readCursorU32(c);
  // Offset 0 stands for no data here and becomes a plain 0 word without a fixup. The test is
  // needed because dataSpanAt would take 0 as the start of the chunk.
  if (offset == 0) {
    appendU32(out(w), 0);
    return 0;
  }
  const BinaryCursor span = dataSpanAt(w.context.data, offset);
  // The block covers the count word and the words after it: a count of 3 gives 3 * 4 + 4 = 16
  // bytes. The cast comes before the multiplication so that a large count does not wrap in 32
  // bits; inPlaceBlock then cuts the size to the chunk.
  const std::uint64_t size = static_cast<std::uint64_t>(peekU32(span)) * 4 + 4;
  emitBlockReference(out(w), inPlaceBlock(w.context, span, size, 4));
  return 0;
}

std::uint8_t writeSharedRecord(NodeWrite& w, const NodeItemRead& item) {
  RelinkContext& context = w.context;
  BinaryCursor c = item.at;
  const std::uint32_t offset = readCursorU32(c);
  if (offset == 0) {
    appendU32(out(w), 0);
    return 0;
  }
  const BinaryCursor span = dataSpanAt(context.data, offset);
  BinaryCursor fields = span;
  const std::uint32_t id = readCursorU32(fields);
  const std::uint32_t length = readCursorU32(fields);
  SharedRecordMap& shared = *context.link->sharedRecords;
  // Records are shared by id across the nodes that use this map. The first one met supplies the
  // block, and later nodes with the same id refer to it without using the bytes at their own
  // offset.
  auto found = shared.find(id);
  if (found == shared.end()) {
    // The stored length leaves out the id and length words, so 8 is added: a length of 20 gives a
    // block of 28 bytes. The sum is made in 64 bits and cannot wrap.
    DataBlock& block = inPlaceBlock(context, span, static_cast<std::uint64_t>(length) + 8, 4);
    found = shared.emplace(id, &block).first;
  }
  emitBlockReference(out(w), *found->second);
  return 0;
}

// Writers indexed by item kind, built at compile time. Kinds not set below keep writeNothing, so a
// kind that a handler treats itself, such as ValueRecord or ProgramOffset, would write nothing and
// report 0 if it reached writeItem.
constexpr std::array<ItemWriter, static_cast<std::size_t>(NodeItem::Count)> kItemWriters = [] {
  std::array<ItemWriter, static_cast<std::size_t>(NodeItem::Count)> t{};
  t.fill(writeNothing);
  auto set = [&t](NodeItem item, ItemWriter writer) { t[static_cast<std::size_t>(item)] = writer; };
  set(NodeItem::NodeRef, writeNodeRef);
  set(NodeItem::U16, writeU16);
  set(NodeItem::U16Zero, writeU16Zero);
  set(NodeItem::U32, writeU32);
  set(NodeItem::FourBytes, writeFourBytes);
  set(NodeItem::Quad16, writeQuad16);
  set(NodeItem::TwoU32, writeTwoU32);
  set(NodeItem::TwoU16, writeTwoU16);
  set(NodeItem::Scalar, writeScalar);
  set(NodeItem::Pair, writePair);
  set(NodeItem::Colour, writeColour);
  set(NodeItem::ScalarOrDefault, writeScalarDefault);
  set(NodeItem::GenericOrDefault, writeGenericDefault);
  set(NodeItem::Function, writeFunction);
  set(NodeItem::InputRef, writeInputRef);
  set(NodeItem::PrefixLiteral, writePrefix);
  set(NodeItem::PrefixProgram, writePrefix);
  set(NodeItem::TailFunction, writeTailFunction);
  set(NodeItem::RecordArray, writeRecordArray);
  set(NodeItem::WordArray, writeWordArray);
  set(NodeItem::SubRecordList, writeSubRecordList);
  set(NodeItem::CountedWords, writeCountedWords);
  set(NodeItem::SharedRecord, writeSharedRecord);
  return t;
}();

void keepResult(NodeWrite& w, std::uint8_t step, std::uint8_t code) {
  // A step number outside the table is dropped without a word, so items that belong to no kept
  // step can still pass through the common path.
  if (step < kMaxLayoutSteps) w.results[step] = code;
}

void writeItem(NodeWrite& w, const NodeItemRead& item) {
  keepResult(w, item.step, kItemWriters[static_cast<std::size_t>(item.item)](w, item));
}

// An item whose kind is a constant: its writer is called directly.
template <NodeItem K>
[[gnu::always_inline]] inline void writeItemAs(NodeWrite& w, const NodeItemRead& item) {
  // The table lookup is a constant expression, so the call goes straight to the function instead
  // of through a pointer loaded at run time.
  constexpr ItemWriter writer = kItemWriters[static_cast<std::size_t>(K)];
  keepResult(w, item.step, writer(w, item));
}

void keepStepValue(NodeWrite& w, std::uint8_t step, std::uint32_t value) {
  if (step < kMaxLayoutSteps) w.stepValues[step] = value;
}

constexpr bool isWordsOperand(NodeItem item) {
  return item == NodeItem::Scalar || item == NodeItem::Pair || item == NodeItem::Colour;
}

// Reads each item from the body and writes it at once, without keeping it in the node.
struct WriteEachItem {
  NodeWrite& w;

  template <class Kind>
  [[gnu::always_inline]] void operator()(Kind, NodeItem item, DecodedNode&, BinaryCursor& cursor, std::uint8_t step,
                                         std::uint32_t rawMode) const {
    if constexpr (std::is_same_v<Kind, node_layouts::ItemKind<NodeItem::NodeRef>>) {
      // The most common item: a u32 read and a reference written, with no item in between.
      const std::uint32_t local = readCursorU32(cursor);
      writeNodeReference(w.context, local);
      keepStepValue(w, step, local);
      keepResult(w, step, 3);
      return;
    } else {
      // An operand without a literal or a function reads and writes nothing, and its code stays 0.
      if constexpr (std::is_same_v<Kind, node_layouts::AnyItem>) {
        // The test compares the two low mode bits: 0 (00) and 3 (11) have equal bits and return,
        // while 1 (literal) and 2 (function) go on. The step value also stays 0 for a skipped
        // operand.
        if (isWordsOperand(item) && (rawMode & 1) == (rawMode >> 1 & 1)) return;
      } else if constexpr (isWordsOperand(Kind::value)) {
        if ((rawMode & 1) == (rawMode >> 1 & 1)) return;
      }
      NodeItemRead read;
      node_layouts::fillItem(read, cursor, item, step, rawMode);
      keepStepValue(w, step, read.values[0]);
      if constexpr (std::is_same_v<Kind, node_layouts::AnyItem>)
        writeResolved(read);
      else
        writeItemAs<Kind::value>(w, read);
    }
  }

  // Generic operands, by what they resolved to.
  void writeResolved(const NodeItemRead& read) const {
    switch (read.item) {
      case NodeItem::Scalar:
        return writeItemAs<NodeItem::Scalar>(w, read);
      case NodeItem::Colour:
        return writeItemAs<NodeItem::Colour>(w, read);
      case NodeItem::NodeRef:
        return writeItemAs<NodeItem::NodeRef>(w, read);
      default:
        return writeItem(w, read);
    }
  }
};

template <const NodeLayout& L>
void beginBody(NodeWrite& w) {
  // A 0 word holds the place at the front of the body, because its value depends on the codes of
  // items not yet written. finishBody overwrites it at the kept offset.
  if constexpr (L.leadWord) w.leadAt = appendU32(out(w), 0);
}

// Flag bytes, the lead word and the node's function flag, once every item is written.
template <const NodeLayout& L>
void finishBody(NodeWrite& w) {
  // The flags come from the node as well as the step results, so handlers must have filled
  // w.node.derived before they get here.
  const NodeFlagBytes flags = node_layouts::layoutFlags<L>(w.node, w.results);
  RelinkContext& context = w.context;
  if constexpr (L.leadWord) storeLittleU32(context.view->data + w.leadAt, flags.lead);
  context.header.addFlags(flags.f2, flags.f3);
  if (node_layouts::layoutFunctionFlag<L>(w.node, w.results)) context.node->flags |= nodeflag::kFunctionOperand;
}

// ---- handlers --------------------------------------------------------------------------------------------------

void writeBitmapResource(NodeWrite& w, const NodeItemRead& item) {
  RelinkContext& context = w.context;
  BufferView& view = out(w);
  const std::uint32_t p = node_header::kBitmapFormat.of(w.node.header);
  BinaryCursor c = item.at;
  const std::uint32_t d = readCursorU32(c);
  // The index is the table's size before the push, so the word written to the body and the entry
  // added afterwards must stay in step: with 5 resources present, the body gets 5 and the new
  // entry lands at 5.
  const auto resourceIndex = static_cast<std::uint32_t>(context.link->resources->size());
  if (d != 0 && isBitmapSourceFormat(p)) {
    appendU32(view, resourceIndex);
    context.link->resources->push_back(createBitmapResource(context, dataSpanAt(context.data, d), p, w.metrics));
    return;
  }
  if (d != 0 && (p == 8 || p == 9)) {
    appendU32(view, resourceIndex);
    DataBlock& block = takeBlock(context, 64);
    BinaryCursor first = dataSpanAt(context.data, d);
    BlobPayloadRequest blob;
    blob.length1 = readCursorU32(first);
    // The stored length is kept as it is in length1, while the span is cut to the chunk. A length
    // of 100 with 60 bytes left gives length1 100 and a span of 60 bytes.
    blob.first = {first.ptr, std::min<std::uint64_t>(blob.length1, first.remaining)};
    if (p == 9) {
      // The second blob's offset is another step of the body, taken from stepValues. This is why
      // the body is decoded in full before this handler runs.
      BinaryCursor second = dataSpanAt(context.data, w.stepValues[kBitmapSecondStep]);
      blob.length2 = readCursorU32(second);
      blob.second = {second.ptr, std::min<std::uint64_t>(blob.length2, second.remaining)};
    }
    payloads(w).attachBlobPayload(block, blob);
    context.link->resources->push_back(&block);
    w.metrics.bitmapPixelCount += scanJpegSize(blob.first.ptr, blob.first.remaining);
    return;
  }
  // A zero offset or a format outside the cases above adds no resource, and the body gets all ones
  // in place of an index.
  appendU32(view, 0xFFFFFFFFu);
}

void writeBitmapInput(NodeWrite& w, const NodeItemRead& item) {
  BinaryCursor c = item.at;
  const InputEntry* input = nullptr;
  translateInputUid(w.context, c, &input);
  // An input no assembly declares gets four 0 words.
  std::uint32_t words[4] = {0, 0, 0, 0};
  if (input) std::copy(std::begin(input->values), std::end(input->values), words);
  std::uint8_t* at = takeViewBytes(out(w), sizeof(words));
  for (int i = 0; i < 4; ++i) storeLittleU32(at + 4 * i, words[i]);
}

template <const NodeLayout& L>
void encodeBitmap(NodeWrite& w) {
  ++w.metrics.bitmapNodeCount;
  beginBody<L>(w);
  for (unsigned i = 0; i < w.node.itemCount; ++i) {
    const NodeItemRead& item = w.node.items[i];
    if (item.item == NodeItem::InputRef)
      writeBitmapInput(w, item);
    else if (item.item == NodeItem::BitmapData)
      writeBitmapResource(w, item);
    else if (item.item != NodeItem::BitmapSecond)
      writeItem(w, item);
  }
  finishBody<L>(w);
}

// Writes the slot count and then one node reference per slot. A slot is an index into the node's
// reference words, which give the local node index that writeNodeReference makes global.
void writeSlotList(RelinkContext& context, const BuilderVector<std::uint32_t>& slots) {
  appendU32(*context.view, static_cast<std::uint32_t>(slots.size()));
  for (std::uint32_t slot : slots) writeNodeReference(context, referenceWord(context, slot));
}

template <const NodeLayout& L>
void encodeValueNode(NodeWrite& w) {
  RelinkContext& context = w.context;
  DenseIndexMap& dense = *context.denseMap;
  const std::uint32_t r = w.node.referenceCount;
  // The reset must come before the value is re-encoded and before referenceWord is used, since it
  // points the context at this node's words and clears the slots left by the previous node.
  resetNodeReferences(context, w.node.references, r);

  std::uint32_t denseMode = r > 255 ? 3 : 0;
  DataBlock* value = nullptr;
  if (const NodeItemRead* record = findStepItem(w.node, kValueRecordStep)) {
    ValueRecordMemo memo;
    BinaryCursor c = record->at;
    value = values(w).reencodeValue(context, c, denseMode, memo);
  }

  // resetNodeReferences leaves this list alone, so it is cleared here; otherwise a node without a
  // value would write the dense slots of an earlier one.
  dense.valueSlots.clear();
  // Without reference words every slot a record names lies outside the node: its byte still becomes 0.
  if (value != nullptr && denseMode != 0) {
    DenseIndexList list;
    list.indices.assign(r, kNoneIndex);
    if (denseMode >= 2) {
      // In these modes the indices are preset instead of starting as kNoneIndex: slot 5 starts at
      // 5 and slot 300 at 44. The next field is set to r, which gives valueSlots one entry per
      // reference below.
      for (std::uint32_t i = 0; i < r; ++i) list.indices[i] = i % 256;
      list.next = r;
    }
    values(w).resolveIndexFixups(*value, list);
    dense.valueSlots.assign(list.next, 0);
    // Turns the slot-to-index list around, so that valueSlots can be walked in index order. If
    // slot 5 has index 2, valueSlots[2] becomes 5; slots with kNoneIndex or an index past the end
    // are passed over.
    for (std::uint32_t i = 0; i < r; ++i) {
      const std::uint32_t index = list.indices[i];
      if (index != kNoneIndex && index < dense.valueSlots.size()) dense.valueSlots[index] = i;
    }
  }

  beginBody<L>(w);
  // The value's reference is the first word after the lead word, with 0 in its place when there is
  // no value. The tail item, the slot list, the dense references and the remaining items follow in
  // that order.
  if (value)
    emitBlockReference(out(w), *value);
  else
    appendU32(out(w), 0);
  unsigned i = 0;
  for (i = 0; i < w.node.itemCount; ++i)
    if (w.node.items[i].step == kTailStep) writeItem(w, w.node.items[i]);
  const bool slotsWritten = !dense.slotsInOrder.empty();
  if (slotsWritten) writeSlotList(context, dense.slotsInOrder);
  for (std::uint32_t slot : dense.valueSlots) writeNodeReference(context, referenceWord(context, slot));
  // These derived values feed the flags in finishBody. The dense count is capped at 0xFFFF, while
  // the references written above are not cut.
  w.node.derived[kDerivedSlotsInUse] = slotsWritten ? 1 : 0;
  w.node.derived[kDerivedDenseCount] = static_cast<std::uint32_t>(std::min<std::size_t>(dense.valueSlots.size(), 0xFFFF));

  for (i = 0; i < w.node.itemCount; ++i) {
    const NodeItemRead& item = w.node.items[i];
    // The tail item and the value record are already in the body, so a second pass over them would
    // write them twice.
    if (item.step == kTailStep || item.item == NodeItem::ValueRecord) continue;
    BinaryCursor c = item.at;
    std::uint8_t code = 0;
    if (item.item == NodeItem::ValueScalar) {
      // The prefix test is made when this item is reached, so prefix items earlier in the list
      // have already put their prefix into the context. The last argument, 1.0f, goes with the
      // operand as its float value.
      code = translateFloatOperandWithPrefix(context, hasPendingPrefix(context), item.rawMode, c, 1.0f);
    } else if (item.item == NodeItem::ValueCode) {
      if (item.mode == 1) {
        appendU32(out(w), readCursorU32(c));
        code = 4;
      } else if (item.mode == 2) {
        FunctionResult ignored;
        // A function here reports 8 whatever nonzero code the translation returned, and a literal
        // reports 4. An operand in neither mode writes nothing and keeps code 0.
        code = functions(w).translateFunctionOperand(context, ignored, out(w), c, 0) != 0 ? 8 : 0;
      }
    } else {
      writeItem(w, item);
      continue;
    }
    w.results[item.step] = code;
  }
  if (!dense.valueSlots.empty()) context.node->flags |= nodeflag::kDenseValueIndices;
  finishBody<L>(w);
}

template <const NodeLayout& L>
void encodeFunctionNode(NodeWrite& w) {
  RelinkContext& context = w.context;
  ++w.metrics.functionNodeCount;
  const std::uint32_t count = w.node.referenceCount;
  const std::uint32_t selector = extractBits(w.node.words[0], 16, 3);
  resetNodeReferences(context, w.node.references, count);

  beginBody<L>(w);
  const NodeItemRead* program = nullptr;
  for (unsigned i = 0; i < w.node.itemCount; ++i) {
    // The program is held back so that the other items, prefixes among them, are written first.
    // The function's words then follow them in the body.
    if (w.node.items[i].item == NodeItem::ProgramOffset)
      program = &w.node.items[i];
    else
      writeItem(w, w.node.items[i]);
  }

  // The pixel function does not take the prefix: it goes into a constant function of its own below.
  const std::uint32_t savedLiteral = context.prefixLiteral;
  const BinaryCursor savedProgram = context.prefixProgram;
  context.prefixLiteral = 0;
  context.prefixProgram = {};
  BinaryCursor c = program ? BinaryCursor(program->at) : BinaryCursor{};
  // Selector 0 with a GPU generator in the engine compiles a pixel function; other cases go
  // through the ordinary function operand with 1 as the last argument. Without a program item the
  // cursor passed is empty.
  if (selector == 0 && hasGpuGenerator(context.link->engine)) {
    functions(w).compilePixelFunction(context, out(w), c);
  } else {
    FunctionResult ignored;
    functions(w).translateFunctionOperand(context, ignored, out(w), c, 1);
  }
  // Put back before the hasPendingPrefix test below; without this a literal or program prefix
  // would be lost and its constant function would not be written.
  context.prefixLiteral = savedLiteral;
  context.prefixProgram = savedProgram;

  const DenseIndexMap& dense = *context.denseMap;
  // This test belongs after the function is translated, since the slots in use are collected in
  // the context while the body is produced. The list is written just for a node that has
  // references.
  if (count != 0 && !dense.slotsInOrder.empty()) {
    w.node.derived[kDerivedSlotsInUse] = 1;
    writeSlotList(context, dense.slotsInOrder);
  }
  if (hasPendingPrefix(context)) {
    w.node.derived[kDerivedPrefixFunction] = 1;
    functions(w).translateConstantOperand(context, out(w), 0.0f, 0);
  }
  finishBody<L>(w);
}

// ---- sub-record items ------------------------------------------------------------------------------------------

using SubRecordWriter = void (*)(BufferView&, const SubRecordItem&, LinkMetrics&);

void writeNoItem(BufferView&, const SubRecordItem&, LinkMetrics&) {}

void writePoints(BufferView& view, const SubRecordItem& item, LinkMetrics& metrics) {
  appendU32(view, item.kind);
  appendU32(view, static_cast<std::uint32_t>(item.count));
  BinaryCursor c = item.payload;
  // Two u16 coordinates per entry are scaled to floats from 0 to about 1: 0 stays 0 and 65535
  // becomes about 1. The metric below counts entries, not single coordinates.
  for (std::uint64_t i = 0; i < item.count * 2; ++i) appendF32(view, static_cast<float>(readCursorU16(c)) * kU16Scale);
  metrics.convertedValueCount += static_cast<std::uint32_t>(item.count);
}

void writeMark(BufferView& view, const SubRecordItem& item, LinkMetrics&) {
  appendU8(view, 3);
  // The three bytes are packed in the item word above its low three bits. The word 0x01810083
  // gives the bytes 3, 0x10, 0x20, 0x30.
  appendU8(view, static_cast<std::uint8_t>(extractBits(item.word, 3, 8)));
  appendU8(view, static_cast<std::uint8_t>(extractBits(item.word, 11, 8)));
  appendU8(view, static_cast<std::uint8_t>(extractBits(item.word, 19, 8)));
}

void writeSpans(BufferView& view, const SubRecordItem& item, LinkMetrics&) {
  appendU32(view, 4);
  appendU32(view, static_cast<std::uint32_t>(item.count));
  BinaryCursor c = item.payload;
  for (std::uint64_t i = 0; i < item.count; ++i) {
    appendU16(view, readCursorU16(c));
    for (int b = 0; b < 4; ++b) appendU8(view, readCursorU8(c));
    readCursorU16(c);  // the last two bytes of each span are dropped
  }
  // A span takes 8 bytes in the source and 6 in the output, so an odd count would end off a 4-byte
  // boundary. Three spans give 8 + 18 + 2 = 28 bytes with this padding.
  if (item.count & 1) appendU16(view, 0);
}

void writeTriple(BufferView& view, const SubRecordItem& item, LinkMetrics&) {
  appendU8(view, 5);
  appendU8(view, static_cast<std::uint8_t>(extractBits(item.word, 6, 8)));
  appendU8(view, static_cast<std::uint8_t>(extractBits(item.word, 3, 3)));
  appendU8(view, 0);
  BinaryCursor c = item.payload;
  for (int i = 0; i < 3; ++i) appendU32(view, readCursorU32(c));
}

// Indexed by the low three bits of the kind. Kinds 1 and 2 share a writer, which stores the kind
// itself as its first word; 0, 6 and 7 write nothing.
constexpr SubRecordWriter kSubRecordWriters[8] = {writeNoItem, writePoints, writePoints, writeMark,
                                                  writeSpans,  writeTriple, writeNoItem, writeNoItem};

}  // namespace

bool hasPendingPrefix(const RelinkContext& context) {
  return context.prefixLiteral != 0 || context.prefixProgram.ptr != nullptr || context.prefixFlag != 0;
}

BinaryCursor dataSpanAt(const BinaryCursor& data, std::uint32_t offset) {
  // An offset at or past the end gives an empty cursor with a null pointer, so a bad offset turns
  // into missing data instead of a read outside the chunk. Offset 0 is valid and gives the whole
  // chunk.
  if (data.ptr == nullptr || offset >= data.remaining) return {};
  return {data.ptr + offset, data.remaining - offset};
}

std::uint32_t globalNodeIndex(const RelinkContext& context, std::uint32_t local) {
  // A node may refer to nodes before it in its own graph; other values fall back to the graph's
  // first node. With base 100 and local 5, index 3 gives 103, while 5 and 7 both give 100.
  return local < context.local ? context.base + local : context.base;
}

NodeRecord* nodeRecordAt(RelinkContext& context, std::uint32_t local) {
  const std::uint32_t global = globalNodeIndex(context, local);
  BuilderVector<NodeRecord>* nodes = context.link ? context.link->nodes : nullptr;
  if (nodes == nullptr || nodes->empty()) return nullptr;
  // An index past the list falls back to the first record, so the result is null just when there
  // is no node list or it is empty.
  return global < nodes->size() ? &(*nodes)[global] : &nodes->front();
}

NodeRecord* resolveNodeReference(RelinkContext& context, std::uint32_t i) {
  return nodeRecordAt(context, referenceWord(context, i));
}

void resetNodeReferences(RelinkContext& context, BinaryCursor references, std::uint32_t count) {
  context.references = references;
  context.referenceCount = count;
  context.denseMap->slotIndex.assign(count, kNoneIndex);
  context.denseMap->slotsInOrder.clear();
}

std::uint32_t referenceWord(const RelinkContext& context, std::uint32_t slot) {
  // The product is made in 64 bits so that a large slot cannot wrap back into range. A slot
  // without a complete word reads as 0, which globalNodeIndex turns into the first node of the
  // graph.
  const std::uint64_t at = static_cast<std::uint64_t>(slot) * 4;
  if (context.references.ptr == nullptr || at + 4 > context.references.remaining) return 0;
  BinaryCursor c{context.references.ptr + at, 4};
  return readCursorU32(c);
}

namespace {

// The index in its word as well, so that a plain body needs only its prefix.
[[gnu::noinline]] void writeNodeReferenceWithRoomMade(RelinkContext& context, std::uint32_t global) {
  appendFixupU32(*context.view, fixupkind::kNodeIndex, global, global);
  context.node->dependencies.push_back(global);
}

}  // namespace

void writeNodeReference(RelinkContext& context, std::uint32_t local) {
  const std::uint32_t global = globalNodeIndex(context, local);
  BufferView& view = *context.view;
  FixupList& fixups = view.block->fixups;
  SmallIndexVector& dependencies = context.node->dependencies;
  // Most references find room for the word, the fixup and the dependency: then nothing is allocated or
  // grown, and the checks are made once here.
  if (!dependencies.hasInlineRoom() || fixups.size() == fixups.capacity() || view.reservedEnd < 4 ||
      view.pos > view.reservedEnd - 4 || view.pos >= kFixupOffsetLimit)
    return writeNodeReferenceWithRoomMade(context, global);
  // The condition was ruled out just above; repeating it lets the compiler leave out the growth
  // branch inside push_back.
  if (fixups.size() == fixups.capacity()) __builtin_unreachable();
  // The fixup records the word's own offset, so it must be packed before pos moves on. The word
  // also holds the global index itself, the same as on the slower path.
  fixups.push_back(packFixup(view.pos, fixupkind::kNodeIndex, global));
  storeLittleU32(view.data + view.pos, global);
  view.pos += 4;
  if (view.pos > view.furthest) view.furthest = view.pos;
  dependencies.pushInline(global);
}

std::uint32_t translateNodeReference(RelinkContext& context, BinaryCursor& cursor) {
  const std::uint32_t local = readCursorU32(cursor);
  writeNodeReference(context, local);
  return local;
}

std::uint32_t translateInputUid(RelinkContext& context, BinaryCursor& cursor, const InputEntry** entry) {
  // The rename comes first, so the consumer record and the fixup both use the new uid. The word
  // itself is 0 until the fixup keyed by that uid is applied.
  const std::uint32_t uid = lookupRenamedUid(context, readCursorU32(cursor));
  const InputEntry* input = recordInputConsumer(context, uid);
  if (entry) *entry = input;
  appendFixupU32(*context.view, fixupkind::kKeyedSlot16, uid, 0);
  return uid;
}

void readNodePrefix(RelinkContext& context, std::uint32_t mode, BinaryCursor& cursor) {
  // Modes other than 1 and 2 read nothing and leave the cursor where it was. In mode 2 an offset
  // outside the chunk leaves an empty program, which does not count as a pending prefix.
  if (mode == 1) context.prefixLiteral = readCursorU32(cursor);
  if (mode == 2) context.prefixProgram = dataSpanAt(context.data, readCursorU32(cursor));
}

DataBlock* createBitmapResource(RelinkContext& context, BinaryCursor span, std::uint32_t sourceFormat,
                                LinkMetrics& metrics) {
  const std::uint32_t header = context.node->header;
  const std::uint32_t target = bitmapTargetFormat(context.link->engine, header);
  // The header holds both sizes as powers of two, so their sum is the shift: 8 and 7 give 1 << 15
  // = 32768 pixels, and at 4 bytes per pixel 131072 bytes.
  const std::uint64_t pixels = std::uint64_t{1}
                               << (node_header::kSizeX.of(header) + node_header::kSizeY.of(header));
  metrics.bitmapPixelCount += static_cast<std::uint32_t>(pixels);
  const std::uint64_t size = pixels * bitmapBytesPerPixel(target);
  // Offsets and sizes of the linked image are u32: a bitmap beyond that fails the link, before any
  // conversion buffer exists.
  if (size > kMaxResourceBytes) {
    if (context.builder != nullptr) context.builder->slotCounts.limitExceeded = true;
    // A block is returned even though the limit was hit, because the caller has already written
    // this resource's index and pushes the pointer into the table.
    return &takeBlock(context, 64);
  }
  if (sourceFormat == target) return &inPlaceBlock(context, span, size, 64);
  DataBlock& block = takeBlock(context, 64);
  context.link->seams.payloads->attachBitmapPayload(block, {span, sourceFormat, target, pixels, size});
  return &block;
}

DataBlock* translateSubRecord(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics) {
  BinaryCursor items = dataSpanAt(context.data, readCursorU32(cursor));
  DataBlock& block = takeBlock(context, 4);
  BufferView view;
  // The list is written through a view of its own, so the node body in context.view is not
  // disturbed while its items are converted.
  attachBufferView(view, block, *context.link->dataWriter);
  SubRecordItem item;
  while (nextSubRecordItem(items, item)) {
    // Room is made per item from subRecordOutputBytes, which has to agree with what the writer for
    // that kind appends. Changing a writer's output means changing that size too.
    ensureViewCapacity(view, subRecordOutputBytes(item));
    kSubRecordWriters[item.kind & 7](view, item, metrics);
  }
  ensureViewCapacity(view, 8);
  // Eight zero bytes close the list, also when it has no items.
  appendU64(view, 0);
  detachBufferView(view);
  return &block;
}

namespace {

// Items that write one fixup into the body (a generic operand, when it is a node reference).
constexpr std::array<bool, static_cast<std::size_t>(NodeItem::Count)> kOneFixupItems = [] {
  std::array<bool, static_cast<std::size_t>(NodeItem::Count)> t{};
  for (NodeItem item : {NodeItem::NodeRef, NodeItem::InputRef, NodeItem::RecordArray, NodeItem::WordArray,
                        NodeItem::SubRecordList, NodeItem::OperandOrRef})
    t[static_cast<std::size_t>(item)] = true;
  return t;
}();

// Counts the steps whose item can add one fixup. It serves to size the list ahead; when the list
// is full anyway, writeNodeReference takes its slower path.
constexpr std::size_t layoutFixupBound(const NodeLayout& layout) {
  std::size_t count = 0;
  for (unsigned i = 0; i < layout.stepCount; ++i)
    count += kOneFixupItems[static_cast<std::size_t>(layout.steps[i].item)];
  return count;
}

// A body that may take several fixups gets room for all of them at once.
template <const NodeLayout& L>
[[gnu::always_inline]] inline void reserveBodyFixups(RelinkContext& context) {
  constexpr std::size_t bound = layoutFixupBound(L);
  if constexpr (bound > 1) {
    DataBlock* body = context.view->block;
    // Import's one room block keeps its list's capacity from node to node: mostly nothing to do.
    if (body && body->fixups.capacity() - body->fixups.size() < bound)
      body->fixups.reserve(body->fixups.size() + bound);
  }
}

template <const NodeLayout& L>
void startNode(NodeWrite& w) {
  // Set before any item is written, since the default writers read their bits through this
  // pointer.
  w.node.layout = &L;
  w.context.header.setOpcode(node_layouts::layoutOutputOpcode<L>(w.node.opcode));
}

// Plain layouts: one walk reads each item and writes it at once, into room reserved for the layout's largest
// body.
template <const NodeLayout& L>
void encodeWalked(NodeWrite& w, BinaryCursor& body) {
  static_assert(L.handler == NodeHandler::Generic);
  startNode<L>(w);
  ensureViewCapacity(*w.context.view, node_layouts::layoutMaxBytes(L));
  reserveBodyFixups<L>(w.context);
  beginBody<L>(w);
  WriteEachItem write{w};
  node_layouts::walkLayout<L>(w.node, body, write);
  finishBody<L>(w);
}

// Bitmap, value and function nodes: their writers use fields read after them or write items out of order,
// so the body is read first.
template <const NodeLayout& L>
void encodeDecoded(NodeWrite& w, BinaryCursor& body) {
  startNode<L>(w);
  node_layouts::decodeSteps<L>(w.node, body);
  // The first item of a step gives its value.
  for (unsigned i = w.node.itemCount; i-- > 0;) keepStepValue(w, w.node.items[i].step, w.node.items[i].values[0]);
  // The largest body depends on the reference count, so room is made after decoding and before the
  // handler appends anything.
  ensureViewCapacity(*w.context.view, maxNodeBodyBytes(w.node.opcode, w.node.referenceCount));
  reserveBodyFixups<L>(w.context);
  if constexpr (L.handler == NodeHandler::Bitmap) encodeBitmap<L>(w);
  if constexpr (L.handler == NodeHandler::ValueNode) encodeValueNode<L>(w);
  if constexpr (L.handler == NodeHandler::FunctionNode) encodeFunctionNode<L>(w);
}

using NodeEncoder = void (*)(NodeWrite&, BinaryCursor&);

// One encoder is instantiated per layout, so the layout is a compile-time constant inside it and
// the branches on its handler and lead word vanish.
constexpr auto kNodeEncoders = node_layouts::tableByOpcode([]<const NodeLayout& L>() -> NodeEncoder {
  if constexpr (L.handler == NodeHandler::Generic) return encodeWalked<L>;
  return encodeDecoded<L>;
});

}  // namespace

// The context must already hold the node record, view, data chunk and dense map, and the cursor
// must stand at the start of the node's body. The opcode comes from the record's header, not from
// the cursor.
void encodeNodeBody(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics) {
  DecodedNode node;
  node.header = context.node->header;
  node.opcode = static_cast<std::uint8_t>(node_header::kOpcode.of(node.header));
  node.formatVersion = context.formatVersion;
  NodeWrite w{context, node, metrics};
  kNodeEncoders[node_layouts::layoutIndex(node.opcode)](w, cursor);
}

void reencodeNode(RelinkContext& context, BinaryCursor& cursor, LinkMetrics& metrics) {
  encodeNodeBody(context, cursor, metrics);
  const NodeRecord& record = *context.node;
  // The node is counted after its body is written. The index passed to firstReadHeader is this
  // node's place in the whole list, added as size_t so that it does not wrap in 32 bits.
  countNodeMetrics(metrics, record.header,
                   firstReadHeader(context.link->nodes, std::size_t{context.base} + context.local, record));
}

}  // namespace talvex
