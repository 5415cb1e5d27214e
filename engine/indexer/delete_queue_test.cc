/*
 * Checks the delete queue through its public calls, then two small neighbours, the stamper and the
 * writer's status guard. The queue tests push operations with increasing stamps, read them back
 * with drain and compare the stamps, varying when a cursor is made, copied or dropped relative to
 * the pushes. That timing matters because the first read at the end of the chain turns the pending
 * list into a block, which decides where a cursor made later starts.
 */
#include "engine/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/indexer/index_writer_status.h"
#include "engine/indexer/stamper.h"

namespace quillon {
namespace {

// Each with a term of its own, to see that the term comes back with it.
DeleteOperation op(Opstamp opstamp) { return DeleteOperation{opstamp, Term::from_u64(Field(3), opstamp * 1000)}; }

// The stamps a cursor reads from where it stands to the end (consuming them).
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  // Ends with the cursor at the end of the queue but still usable: a later push makes the next
  // drain return just the new stamps.
  std::vector<Opstamp> stamps;
  while (const std::optional<DeleteOperation> operation = cursor.get()) {
    stamps.push_back(operation->opstamp);
    EXPECT_EQ(operation->term, Term::from_u64(Field(3), operation->opstamp * 1000));
    EXPECT_EQ(cursor.get_opstamp(), operation->opstamp);
    EXPECT_TRUE(cursor.advance());
  }
  EXPECT_FALSE(cursor.advance());
  return stamps;
}

TEST(DeleteQueueTest, EmptyQueue) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_FALSE(cursor.get().has_value());
  EXPECT_FALSE(cursor.advance());
}

TEST(DeleteQueueTest, ACursorReadsWhatIsPendingButNotWhatAnotherCursorMovedIntoBlocks) {
  DeleteQueue queue;
  queue.push(op(1));
  queue.push(op(2));
  queue.push(op(3));
  DeleteCursor first = queue.cursor();
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{1, 2, 3}));
  // The three now sit in a block the new cursor starts after.
  DeleteCursor second = queue.cursor();
  EXPECT_FALSE(second.get().has_value());
  queue.push(op(4));
  EXPECT_EQ(drain(second), (std::vector<Opstamp>{4}));
  // The first cursor still stands at the end of the block that held 1 to 3. The second cursor's
  // read closed that block's link with the block holding 4, so the first one follows the link
  // although nothing is pending any more.
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{4}));
}

TEST(DeleteQueueTest, CursorsAtTheSameEndShareTheNextBlock) {
  DeleteQueue queue;
  DeleteCursor a = queue.cursor();
  DeleteCursor b = a;
  queue.push(op(1));
  queue.push(op(2));
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{1, 2}));
  queue.push(op(3));
  // b was copied before the first push and has read nothing, so it crosses two blocks: the one a's
  // drain made from 1 and 2, and the one it makes itself from 3. a then finds that second block
  // through the link.
  EXPECT_EQ(drain(b), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{3}));
}

TEST(DeleteQueueTest, SkipToAndCopies) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (const Opstamp stamp : {5, 7, 9}) queue.push(op(stamp));
  DeleteCursor at7 = cursor;
  // Stops at the first stamp not below the target, so 5 is passed and 7 itself stays readable.
  at7.skip_to(7);
  ASSERT_TRUE(at7.get().has_value());
  EXPECT_EQ(at7.get()->opstamp, 7u);
  DeleteCursor at_end = cursor;
  // Passes 5, 7 and 9 and rests at the end; the cursor is not spent, and reads 11 once it is
  // pushed.
  at_end.skip_to(10);
  EXPECT_FALSE(at_end.get().has_value());
  queue.push(op(11));
  ASSERT_TRUE(at_end.get().has_value());
  EXPECT_EQ(at_end.get()->opstamp, 11u);

  // A copy after two reads starts at the third, whatever the original does.
  DeleteCursor reader = queue.cursor();
  // The read through at_end has already moved 11 out of the pending list, so this cursor starts
  // behind it and its first operation is 12. The two advances below then pass 12 and 13 without a
  // get in between.
  queue.push(op(12));
  queue.push(op(13));
  queue.push(op(14));
  reader.advance();
  reader.advance();
  DeleteCursor copy = reader;
  EXPECT_EQ(drain(reader), (std::vector<Opstamp>{14}));
  EXPECT_EQ(drain(copy), (std::vector<Opstamp>{14}));
}

TEST(DeleteQueueTest, WithoutLivingBlockANewCursorReadsThePending) {
  DeleteQueue queue;
  { DeleteCursor dropped = queue.cursor(); }
  // The only cursor is gone and its block with it, so the queue's weak reference has expired and
  // cursor() has to start from a fresh empty block.
  queue.push(op(1));
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(drain(cursor), (std::vector<Opstamp>{1}));
}

TEST(StamperTest, StampsCountUpFromTheStart) {
  Stamper stamper(7);
  // The copy draws from the same counter as the original: 7 goes to one, 8 to the other, and peek
  // shows 9 without using it up.
  const Stamper shared = stamper;
  EXPECT_EQ(stamper.stamp(), 7u);
  EXPECT_EQ(shared.stamp(), 8u);
  EXPECT_EQ(stamper.peek(), 9u);
}

TEST(IndexWriterStatusTest, AGuardKillsTheStatusUnlessDefused) {
  auto [sender, receiver] = bounded_channel<AddBatch>(1);
  IndexWriterStatus status(receiver);
  { status.create_guard().defuse(); }
  // The first guard was defused before it was destroyed, so the status survives; the second one
  // below reaches the end of its scope armed, and that alone kills the status and takes the
  // receiver away.
  EXPECT_TRUE(status.is_alive());
  EXPECT_TRUE(status.operation_receiver().has_value());
  { WorkerStatusGuard guard = status.create_guard(); }
  EXPECT_FALSE(status.is_alive());
  EXPECT_FALSE(status.operation_receiver().has_value());
}

}  // namespace
}  // namespace quillon
