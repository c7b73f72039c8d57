// The card tool: refused input, issued certificates, partner certificates, and no secret
// in its output or on the card.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "CardTestUtil.h"
#include "core/CardImage.h"

using namespace Vellumcrest::Core;
using cardtest::CardTest;

namespace {

bool contains(const std::vector<unsigned char>& haystack, const std::vector<unsigned char>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

std::vector<unsigned char> bytesOf(const std::string& text) { return std::vector<unsigned char>(text.begin(), text.end()); }

// A certificate for key named CN=cn, issued by issuer's subject (itself when null) and signed by signer.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer, long serial) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, signer, EVP_sha256());
    return x;
}

}  // namespace

TEST_F(CardTest, ToolRefusesBadInputClearly) {
    std::string file = root_ + "/c.vcard";
    struct Case {
        std::string args;
        int exitCode;
        std::string message;
    } cases[] = {
        {"card-create " + file + " --type 5", 1, "card type"},
        {"card-create " + file + " --type x", 1, "card type"},
        {"card-create " + file, 2, "--type is required"},
        {"card-create " + file + " --type 1 --user-pin 123", 1, "4 to 12"},
        {"card-create " + file + " --type 1 --so-pin 1234567890123", 1, "4 to 12"},
        {"card-create " + file + " --type 1 --id 0123456789ABCDEF0123456789ABCDEF0", 1, "identifier"},
        {"card-create " + file + " --type 1 --memory -1", 1, "memory"},
        {"card-create " + file + " --type 1 --firmware 1", 1, "firmware"},
        {"card-create " + file + " --type 1 --colour red", 2, "unknown option"},
        {"card-insert Nowhere " + file, 1, "unknown reader"},
        {"reader-add ''", 1, "reader name"},
        {"reader-add P --pinpad-pin 12", 1, "4 to 12"},
        {"frobnicate", 2, "unknown command"},
        {"dump " + root_ + "/missing.vcard", 1, "no card image"},
        {"key-generate @Nowhere --bits 1024", 1, "unknown reader"},
        {"list --bogus", 2, "unknown option --bogus for list"},
        {"key-generate @R --bits=1024 --colour=red", 2, "unknown option --colour"},
        {"--readers-dir " + root_ + "/none list", 1, "readers directory " + root_ + "/none does not exist"},
        {"key-generate --help", 0, "key-generate CARD --bits 1024|2048"},
        {"card-create --help", 0, "4  Vellumcrest T4"},
        {"--version", 0, "vellumcrest-card 4."},
    };
    for (const Case& c : cases) {
        cardtest::ToolRun run = Tool(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.args << "\n" << run.output;
    }
    EXPECT_FALSE(cardtest::Exists(file));

    InsertNewCard("R", "--type 1 --user-pin 1234");
    ToolOk("card-create " + file + " --type 2");
    EXPECT_EQ(Tool("card-create " + file + " --type 2").exitCode, 1) << "an existing file is not overwritten";
    cardtest::ToolRun occupied = Tool("card-insert R " + file);
    EXPECT_EQ(occupied.exitCode, 1);
    EXPECT_NE(occupied.output.find("already holds a card"), std::string::npos);
    EXPECT_TRUE(cardtest::Exists(file)) << "the refused card stays where it was";
    EXPECT_EQ(Tool("reader-add R").exitCode, 1);

    std::string pem = root_ + "/not.pem";
    cardtest::WriteBytes(pem, bytesOf("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n"));
    cardtest::ToolRun badPem = Tool("key-import @R --pem " + pem);
    EXPECT_EQ(badPem.exitCode, 1);
    EXPECT_NE(badPem.output.find("PEM"), std::string::npos);
    // Type 1 has no e-signature place; esign with decrypt is no allowed usage.
    for (const std::string& args : {std::string("key-generate @R --bits 1024 --id 0g"),
                                    std::string("key-generate @R --bits 4096"),
                                    std::string("key-generate @R --bits 1024 --usage esign"),
                                    std::string("key-generate @R --bits 1024 --usage esign,decrypt"),
                                    "cert-add @R --der " + pem, "pubkey-export @R --id 01 --out " + root_ + "/k.pem"})
        EXPECT_EQ(Tool(args).exitCode, 1) << args;
    EXPECT_EQ(Tool("cert-add @R").exitCode, 2);
    cardtest::ToolRun empty = Tool("card-remove R " + root_ + "/out.vcard");
    EXPECT_EQ(empty.exitCode, 0) << empty.output;
    EXPECT_EQ(Tool("card-remove R").exitCode, 1) << "no card";
}

// Certificate kinds, labels and exported keys are checked end to end by the object
// black-box tests and the client scripts; here: what they do not look at.
TEST_F(CardTest, ToolIssuesCaSignedCertificatesOncePerKey) {
    InsertNewCard("R", "--type 3 --user-pin 1234");
    std::string keyId = ToolOk("key-generate @R --bits 1024 --label Mine");
    keyId.erase(keyId.find_last_not_of("\n") + 1);
    EXPECT_EQ(keyId.size(), 40u) << "SHA-1 of the modulus";

    PkeyPtr caKey = CardCrypto::GenerateRsa(2048);
    X509* ca = makeCert(caKey.get(), "Test CA", nullptr, caKey.get(), 7);
    std::string caPath = root_ + "/ca.pem", caKeyPath = root_ + "/ca.key";
    FILE* out = std::fopen(caPath.c_str(), "w");
    PEM_write_X509(out, ca);
    std::fclose(out);
    out = std::fopen(caKeyPath.c_str(), "w");
    PEM_write_PrivateKey(out, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    std::string issue = "cert-issue @R --id " + keyId + " --ca-cert " + caPath + " --ca-key " + caKeyPath;
    std::string issueOutput = ToolOk(issue + " --subject '/CN=Alice/O=Test'");
    EXPECT_NE(issueOutput.find("issued for key " + keyId), std::string::npos) << issueOutput;
    EXPECT_NE(issueOutput.find("subject: O=Test,CN=Alice"), std::string::npos) << issueOutput;
    EXPECT_EQ(Tool(issue + " --subject CN=Bob").exitCode, 1) << "the key already has its certificate";

    ASSERT_EQ(list_.Update(false), CoreOk);
    ReaderCardPair* pair = PairOf(list_, "R");
    ASSERT_EQ(pair->GetCertificateRecords().size(), 1u);
    std::unique_ptr<CardCertificate> der(pair->GetCardCertificate(pair->GetCertificateRecords()[0]));
    ASSERT_TRUE(der);
    const unsigned char* cursor = der->GetData();
    X509* issued = d2i_X509(nullptr, &cursor, static_cast<long>(der->GetSize()));
    ASSERT_NE(issued, nullptr);
    EXPECT_EQ(X509_verify(issued, caKey.get()), 1) << "signed by the CA";

    // A certificate of somebody else is a partner certificate, in a container of its own.
    PkeyPtr otherKey = CardCrypto::GenerateRsa(1024);
    X509* other = makeCert(otherKey.get(), "Carol", ca, caKey.get(), 8);
    std::vector<unsigned char> otherDer(static_cast<size_t>(i2d_X509(other, nullptr)));
    unsigned char* write = otherDer.data();
    i2d_X509(other, &write);
    cardtest::WriteBytes(root_ + "/carol.der", otherDer);
    EXPECT_EQ(Tool("cert-add @R --der " + root_ + "/carol.der --kind client").exitCode, 1);
    ToolOk("cert-add @R --der " + root_ + "/carol.der --label Carol");
    ASSERT_EQ(list_.Update(false), CoreOk);
    ASSERT_EQ(pair->GetCertificateRecords().size(), 2u);
    CardContainerRecord* container = pair->FindCardContainerRecord(pair->GetCertificateRecords()[1]);
    ASSERT_NE(container, nullptr);
    uint32_t containerId = container->containerId;
    ASSERT_EQ(pair->DeleteCertificate(pair->GetCertificateRecords()[1]), CoreOk);
    EXPECT_EQ(ToolOk("dump @R").find("container " + std::to_string(containerId) + " "), std::string::npos);

    X509_free(issued);
    X509_free(other);
    X509_free(ca);
}

TEST_F(CardTest, NoSecretReachesTheCardOrTheDump) {
    const std::string userPin = "73915028", soPin = "SO-61840259";
    std::string image = InsertNewCard("R", "--type 4 --user-pin " + userPin + " --so-pin " + soPin);
    PkeyPtr key = CardCrypto::GenerateRsa(1024);
    std::string pem = root_ + "/key.pem";
    FILE* out = std::fopen(pem.c_str(), "w");
    PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    ToolOk("key-import @R --pem " + pem + " --usage sign --id 0a0b");
    ToolOk("reader-add Pad --pinpad-pin " + userPin);

    BIGNUM* d = nullptr;
    BIGNUM* p = nullptr;
    EVP_PKEY_get_bn_param(key.get(), "d", &d);
    EVP_PKEY_get_bn_param(key.get(), "rsa-factor1", &p);
    std::vector<unsigned char> dBytes(static_cast<size_t>(BN_num_bytes(d))), pBytes(static_cast<size_t>(BN_num_bytes(p)));
    BN_bn2bin(d, dBytes.data());
    BN_bn2bin(p, pBytes.data());
    BN_free(d);
    BN_free(p);

    std::vector<unsigned char> card = cardtest::ReadBytes(image);
    EXPECT_FALSE(contains(card, bytesOf(userPin)));
    EXPECT_FALSE(contains(card, bytesOf(soPin)));
    EXPECT_FALSE(contains(card, std::vector<unsigned char>(dBytes.begin(), dBytes.begin() + 16)));
    EXPECT_FALSE(contains(card, std::vector<unsigned char>(pBytes.begin(), pBytes.begin() + 16)));
    std::string dump = ToolOk("dump @R");
    EXPECT_EQ(dump.find(userPin), std::string::npos);
    EXPECT_EQ(dump.find(soPin), std::string::npos);
    EXPECT_NE(dump.find("imported"), std::string::npos);
    EXPECT_NE(dump.find("id=0a0b"), std::string::npos);
    EXPECT_EQ(ToolOk("list").find(userPin), std::string::npos);

    // Moving the card out through reader-remove keeps it.
    ToolOk("reader-remove R");
    std::unique_ptr<CardImage> parsed;
    CardFileStamp stamp;
    std::vector<unsigned char> bytes = card;
    ASSERT_EQ(CardImage::Parse(bytes.data(), bytes.size(), &parsed), CoreOk);
    EXPECT_TRUE(cardtest::Exists(readers_ + "/.removed/" + parsed->cardId + ".vcard"));
    EXPECT_EQ(ReadCardImage(readers_ + "/.removed/" + parsed->cardId + ".vcard", &parsed, &stamp), CoreOk);
}
