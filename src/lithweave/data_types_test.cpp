#include "lithweave/data_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/recording_log.h"
#include "lithweave/data_complex.h"
#include "lithweave/lithweave_test_util.h"
#include "lithweave/messages.h"

using lithweave_test::text;

namespace {

TEST(DataTypesTest, KindsStartWithTheirCodesNamesAndDefaults) {
  struct Case {
    std::function<UDataBase*()> make;
    WORD type;
    const char* name;
  };
  const Case cases[] = {
      {[] { return new UDataNULL(); }, 0x8001, "null"},
      {[] { return new UDataBOOL(); }, 0x8002, "bool"},
      {[] { return new UDataBYTE(); }, 0x8003, "byte"},
      {[] { return new UDataUINT16(); }, 0x8004, "UINT16"},
      {[] { return new UDataUINT32(); }, 0x8005, "UINT32"},
      {[] { return new UDataUINT64(); }, 0x8006, "UINT64"},
      {[] { return new UDataUTF8String(); }, 0x8007, "utf8string"},
      {[] { return new UDataSetImpl<UDataUINT32>(); }, 0x8021, "sequence"},
      {[] { return new UDataChoice(); }, 0x8022, "choice"},
  };
  for (const Case& c : cases) {
    UAutoRefPtr<UDataBase> e(c.make());
    EXPECT_EQ(c.type, e->getType()) << c.name;
    EXPECT_EQ(c.type, e->getTag()) << c.name;
    EXPECT_EQ(c.name, text(e->getName()));
    EXPECT_EQ(c.type >= 0x8020, e->isComplex()) << c.name;
    EXPECT_TRUE(e->verify()) << c.name;
    EXPECT_EQ(1, e->getRefCount());
  }
  EXPECT_FALSE(UDataBOOL().m_value);
  EXPECT_EQ(0, UDataBYTE().m_value);
  EXPECT_EQ(0, UDataUINT16().m_value);
  EXPECT_EQ(0u, UDataUINT32().m_value);
  EXPECT_EQ(0u, UDataUINT64().m_value);
  EXPECT_EQ(0, UDataUTF8String().m_value.GetLength());
  EXPECT_EQ(0x8001, UDataNULL().getTypeCode());
}

TEST(DataTypesTest, NamesKeepAtMost254Characters) {
  const std::u16string longName(300, u'n');
  UDataUTF8String e;
  e.setName(longName.c_str());
  EXPECT_EQ(std::u16string(254, u'n'), std::u16string(e.getName()));
  e.setName(e.getName() + 10);  // a name taken from the element's own name
  EXPECT_EQ(std::u16string(244, u'n'), std::u16string(e.getName()));

  UDataUTF8String fromLiteral;
  fromLiteral.setStaticName(longName.c_str());
  EXPECT_EQ(254u, std::u16string(fromLiteral.getName()).size());

  // accept and copies take the name; each element keeps its own copy.
  e.setName(longName.c_str());
  UDataUTF8String target;
  target.accept(&e);
  UDataUTF8String copy(e);
  e.setName(u"changed");
  EXPECT_EQ(std::u16string(254, u'n'), std::u16string(target.getName()));
  EXPECT_EQ(std::u16string(254, u'n'), std::u16string(copy.getName()));
  e.setName(nullptr);
  EXPECT_EQ(u"", std::u16string(e.getName()));
}

TEST(DataTypesTest, AcceptCopiesHeaderAndValueOfTheSameType) {
  UDataIPAddress address;
  address.m_value = u"10.1.2.3";
  UDataUTF8String plain;
  plain.accept(&address);
  EXPECT_EQ("UDataIPAddress", text(plain.getName()));
  EXPECT_EQ(0xF101, plain.getTag());
  EXPECT_EQ("10.1.2.3", text(plain.m_value));

  UDataUINT64 big;
  big.m_value = 0x0123456789ABCDEFull;
  big.setTag(7);
  UDataUINT64 big2;
  UAutoRefPtr<UDataBase> source(new UDataUINT64());
  static_cast<UDataUINT64*>(source.get())->m_value = 42;
  big2.accept(&big);
  EXPECT_EQ(0x0123456789ABCDEFull, big2.m_value);
  EXPECT_EQ(7, big2.getTag());
  big2.acceptCPtr(source);
  EXPECT_EQ(42u, big2.m_value);
}

TEST(DataTypesTest, AcceptRefusesOtherTypesAndEmptyReferences) {
  URecordingLog log;
  UDataNULL null;
  UDataBOOL flag;
  EXPECT_EQ("EXCEPTION - verifyType() failed (self type, arg type), 32770, 32769", LITHWEAVE_THROWN(flag.accept(&null)));

  // The same type code on another family (a record number reused by hand) is refused too.
  UDataUINT32 number;
  UDataUTF8String textElement;
  textElement.setType(0x8005);
  EXPECT_EQ("EXCEPTION - verifyType() failed (self type, arg type), 32773, 32773",
            LITHWEAVE_THROWN(number.accept(&textElement)));

  UAutoRefPtr<UDataBase> empty;
  EXPECT_EQ("EXCEPTION - parameter is NULL", LITHWEAVE_THROWN(number.acceptPtr(empty)));
  EXPECT_EQ("EXCEPTION - parameter is NULL", LITHWEAVE_THROWN(number.acceptCPtr(empty)));
}

// An enumeration whose default value has no name in its table.
const UDataEnumValue kOnlyTwo[] = {{2, u"two"}};
class UNamelessDefault : public UDataENUM {
 public:
  UNamelessDefault() : UDataENUM(0x7777, u"Nameless", kOnlyTwo, 1, 5) {}
};

TEST(DataTypesTest, EnumerationsAcceptOnlyTheirTableValues) {
  URecordingLog log;
  UDataEnumProtocol protocol;
  EXPECT_EQ("undefined", text(protocol.getValueName()));
  EXPECT_TRUE(protocol.setValue(136));
  EXPECT_EQ("msexch", text(protocol.getValueName()));
  EXPECT_EQ("EXCEPTION - wrong value, Protocol, 22", LITHWEAVE_THROWN(protocol.setValue(22)));
  EXPECT_EQ(136u, protocol.getValue());
  EXPECT_EQ(443u, protocol.assignValue(443));

  UNamelessDefault nameless;
  EXPECT_EQ("EXCEPTION - unknown value, Nameless, 5", LITHWEAVE_THROWN(nameless.getValueName()));
  EXPECT_EQ("EXCEPTION - a_result is NULL",
            LITHWEAVE_THROWN(nameless.walkEnumElements(UDataENUM::op_valueToName, 0, nullptr)));
  EXPECT_FALSE(nameless.walkEnumElements(7, 0, nullptr));

  // accept goes through setValue: a value the receiver's table lacks leaves its value.
  UDNSRecordType aaaa;
  aaaa.setValue(UDNSRecordType::aaaa);
  EXPECT_EQ("EXCEPTION - wrong value, DNSRecordType, 28", LITHWEAVE_THROWN(protocol.accept(&aaaa)));
  EXPECT_EQ(443u, protocol.getValue());
}

}  // namespace
