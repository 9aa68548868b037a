/*
 * Holds the generated protobuf code to its schema from two sides. Two tests look up descriptors by
 * name in the process-wide generated pool and compare them with tables of literals, so a
 * renumbered, retyped or renamed field fails here before it changes what is on the wire. The other
 * three build or parse messages and check bytes and getters. The tests share nothing but that
 * pool, which they only read, so they can run in any order.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envelope.pb.h"
#include "notification_sent.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Looked up by name only: the test references no generated type of these files, so finding
// them proves that they were registered at start.
TEST(MessagesTest, AllFilesAreRegisteredWithTheirImports) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  struct Want {
    const char* file;
    // Top-level messages in the order the file declares them, because the check below compares by
    // index.
    std::vector<std::string> messages;
    // Direct imports, also in declaration order.
    std::vector<std::string> imports;
  };
  const Want wants[] = {
      {"object_id.proto", {"ObjectID"}, {}},
      {"account_created.proto", {"AccountCreatedEvent"}, {}},
      {"password_reset.proto", {"PasswordResetEvent"}, {}},
      {"object_updated.proto", {"ObjectUpdatedEvent"}, {}},
      {"operation_result.proto", {"OperationResult"}, {}},
      {"email_sent.proto", {"EmailSentEvent"}, {}},
      {"notification_sent.proto", {"NotificationSentEvent"}, {"operation_result.proto"}},
      {"envelope.proto",
       {"NotificationEvent", "EventMetadata", "Envelope"},
       {"google/protobuf/timestamp.proto"}},
  };
  for (const Want& w : wants) {
    const FileDescriptor* file = pool->FindFileByName(w.file);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(file, nullptr) << w.file;
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3) << w.file;
    // With no package, a message's full name is its bare name, which is why the next test can look
    // up "Envelope" without a prefix.
    EXPECT_EQ(file->package(), "") << w.file;
    // The count has to match before the loop runs: the loop goes up to the descriptor's count and
    // indexes w.messages, so an extra message in the file would read past the vector's end.
    ASSERT_EQ(file->message_type_count(), static_cast<int>(w.messages.size())) << w.file;
    for (int i = 0; i < file->message_type_count(); ++i) {
      EXPECT_EQ(file->message_type(i)->full_name(), w.messages[i]) << w.file;
    }
    ASSERT_EQ(file->dependency_count(), static_cast<int>(w.imports.size())) << w.file;
    for (int i = 0; i < file->dependency_count(); ++i) {
      EXPECT_EQ(file->dependency(i)->name(), w.imports[i]) << w.file;
    }
  }
}

TEST(MessagesTest, FieldNumbersTypesAndJsonNames) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  struct Want {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    // Protobuf derives this name by dropping underscores and capitalizing the letter after each:
    // message_id gives messageId, while AccountRef has no underscore and stays as it is.
    const char* json;
  };
  const Want wants[] = {
      {"ObjectID", "id", 1, FieldDescriptor::TYPE_STRING, "id"},
      {"AccountCreatedEvent", "AccountRef", 1, FieldDescriptor::TYPE_STRING, "AccountRef"},
      {"PasswordResetEvent", "AccountRef", 1, FieldDescriptor::TYPE_STRING, "AccountRef"},
      {"PasswordResetEvent", "ResetToken", 2, FieldDescriptor::TYPE_STRING, "ResetToken"},
      {"ObjectUpdatedEvent", "ObjectRef", 1, FieldDescriptor::TYPE_STRING, "ObjectRef"},
      {"ObjectUpdatedEvent", "ActorAccountRef", 2, FieldDescriptor::TYPE_STRING, "ActorAccountRef"},
      {"OperationResult", "IsSuccessful", 1, FieldDescriptor::TYPE_BOOL, "IsSuccessful"},
      {"OperationResult", "ErrorDescription", 2, FieldDescriptor::TYPE_STRING, "ErrorDescription"},
      {"EmailSentEvent", "TemplateID", 1, FieldDescriptor::TYPE_STRING, "TemplateID"},
      {"EmailSentEvent", "Locale", 2, FieldDescriptor::TYPE_STRING, "Locale"},
      {"EmailSentEvent", "IsSuccessful", 3, FieldDescriptor::TYPE_BOOL, "IsSuccessful"},
      {"EmailSentEvent", "ErrorDescription", 4, FieldDescriptor::TYPE_STRING, "ErrorDescription"},
      {"NotificationSentEvent", "UserID", 1, FieldDescriptor::TYPE_STRING, "UserID"},
      {"NotificationSentEvent", "TemplateID", 2, FieldDescriptor::TYPE_STRING, "TemplateID"},
      {"NotificationSentEvent", "Channel", 3, FieldDescriptor::TYPE_STRING, "Channel"},
      {"NotificationSentEvent", "Locale", 4, FieldDescriptor::TYPE_STRING, "Locale"},
      {"NotificationSentEvent", "Status", 5, FieldDescriptor::TYPE_MESSAGE, "Status"},
      {"NotificationEvent", "type", 1, FieldDescriptor::TYPE_STRING, "type"},
      {"NotificationEvent", "action", 2, FieldDescriptor::TYPE_STRING, "action"},
      {"EventMetadata", "sender", 1, FieldDescriptor::TYPE_STRING, "sender"},
      {"EventMetadata", "message_id", 2, FieldDescriptor::TYPE_STRING, "messageId"},
      {"EventMetadata", "timestamp", 3, FieldDescriptor::TYPE_MESSAGE, "timestamp"},
      {"Envelope", "event", 2, FieldDescriptor::TYPE_MESSAGE, "event"},
      {"Envelope", "message_data", 3, FieldDescriptor::TYPE_BYTES, "messageData"},
      {"Envelope", "metadata", 4, FieldDescriptor::TYPE_MESSAGE, "metadata"},
  };
  for (const Want& w : wants) {
    const auto* message = pool->FindMessageTypeByName(w.message);
    ASSERT_NE(message, nullptr) << w.message;
    const FieldDescriptor* field = message->FindFieldByName(w.field);
    ASSERT_NE(field, nullptr) << w.message << "." << w.field;
    EXPECT_EQ(field->number(), w.number) << w.field;
    EXPECT_EQ(field->type(), w.type) << w.field;
    EXPECT_EQ(field->json_name(), w.json) << w.field;
    EXPECT_FALSE(field->is_repeated()) << w.field;
    // A proto3 scalar has presence only when declared optional or placed in a oneof, while a
    // singular message field has it in any case. So this fails if, say, Locale became an optional
    // string.
    EXPECT_FALSE(field->has_presence() && field->type() != FieldDescriptor::TYPE_MESSAGE)
        << w.field;
  }
  // TYPE_MESSAGE in the table does not say which message is meant, so the two references to types
  // from other files are resolved here.
  EXPECT_EQ(pool->FindMessageTypeByName("NotificationSentEvent")
                ->FindFieldByName("Status")
                ->message_type()
                ->full_name(),
            "OperationResult");
  EXPECT_EQ(pool->FindMessageTypeByName("EventMetadata")
                ->FindFieldByName("timestamp")
                ->message_type()
                ->full_name(),
            "google.protobuf.Timestamp");
  // Number 1 is unassigned in Envelope. UnknownFieldOneIsKeptAndWrittenBack depends on that.
  EXPECT_EQ(pool->FindMessageTypeByName("Envelope")->FindFieldByNumber(1), nullptr);
}

TEST(MessagesTest, EnvelopeWithOnlyMetadataCarriesFieldFourOnly) {
  Envelope envelope;
  envelope.mutable_metadata()->set_sender("tags");
  const std::string wire = envelope.SerializeAsString();
  ASSERT_FALSE(wire.empty());
  // A tag is the field number shifted left by three, plus the wire type: 4 * 8 + 2 = 34, or 0x22.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), (4u << 3) | 2u)
      << "first tag is field 4, length-delimited";
  // The second byte is the length, a single-byte varint below 128. The metadata takes 6 bytes here
  // (tag, length, "tags"), so the whole is 2 + 6 = 8.
  EXPECT_EQ(wire.size(), 2 + static_cast<std::size_t>(wire[1]))
      << "nothing follows the metadata field";
}

// The tags in the input are 0x08 (field 1, varint) and 0x1a (field 3, length-delimited). The
// literal is split before "ab" because both letters are hex digits and would otherwise extend the
// escape \x02.
TEST(MessagesTest, UnknownFieldOneIsKeptAndWrittenBack) {
  // Field 1, varint 7, then field 3 (message_data) "ab".
  const std::string wire(
      "\x08\x07\x1a\x02"
      "ab",
      6);
  Envelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(wire));
  EXPECT_EQ(envelope.message_data(), "ab");
  EXPECT_FALSE(envelope.GetReflection()->GetUnknownFields(envelope).empty());
  const std::string again = envelope.SerializeAsString();
  // Searches the whole output, since a serializer need not put unknown fields back where they
  // stood.
  EXPECT_NE(again.find(std::string("\x08\x07", 2)), std::string::npos);
  Envelope reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(again));
  EXPECT_EQ(reparsed.SerializeAsString(), again);
}

TEST(MessagesTest, AbsentStatusGettersGiveZeroValues) {
  NotificationSentEvent event;
  EXPECT_FALSE(event.has_status());
  // Reading an unset sub-message gives the default instance, not null, and does not set the field.
  const OperationResult& status = event.status();
  EXPECT_FALSE(status.issuccessful());
  EXPECT_EQ(status.errordescription(), "");
}

}  // namespace
