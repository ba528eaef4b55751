// Files and folders a page names reach the component only inside the user's download folder:
// one table of paths for each kind of path parameter (file read, file written, reference
// folder), and what a page could do before this rule (drop an autostart entry, read or probe any
// file by path without a PIN).
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../fixtures/component_token/token_fixture.h"
#include "util/tool.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using com::BSTR;
using com::HRESULT;

constexpr int kFileRead = 5006, kFileWrite = 5007, kFileExists = 5008;

HRESULT hresultOf(int error) {
  return static_cast<HRESULT>(0x80040000u | static_cast<unsigned>(error));
}

TokenFolder* gToken = nullptr;

// The user's home for these tests: the download folder is the default ~/Downloads.
std::string home() {
  return gToken->path() + "/home";
}
std::string downloads() {
  return home() + "/Downloads";
}
std::string outside() {
  return gToken->path() + "/outside";
}

constexpr char kSignedDoc[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<TaxReturn><Income>123456</Income><IBAN>DE00 1234 5678 9012 3456 78</IBAN>
<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo>
<CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/>
<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>
<Reference URI="%REF%"><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>
<DigestValue>x</DigestValue></Reference></SignedInfo><SignatureValue>y</SignatureValue>
</Signature></TaxReturn>
)";

std::string signedDoc(const std::string& reference) {
  std::string doc = kSignedDoc;
  return doc.replace(doc.find("%REF%"), 5, reference);
}

class FilesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::umask(022);  // the folders below must not be group-writable: that is refused
    gToken = new TokenFolder();
    useTokenFolder(*gToken);
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", home().c_str(), 1);
    // Each folder holds a doc.xml, so a refusal is never just a missing file.
    for (const std::string& dir : {downloads(), downloads() + "/sub", downloads() + "/.hidden",
                                   downloads() + "/C:", home(), outside()}) {
      fs::create_directories(dir);
      std::ofstream(dir + "/doc.xml") << signedDoc("");
    }
    fs::create_symlink(outside(), downloads() + "/out-link");
    fs::create_symlink(outside() + "/doc.xml", downloads() + "/file-link.xml");
  }
  void TearDown() override {
    delete gToken;
    gToken = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FilesEnvironment);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ComponentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gToken != nullptr && gToken->ready()) << "software token not made";
    ASSERT_NE(crypt_.get(), nullptr);
  }

  std::optional<std::string> textOf(const std::function<HRESULT(BSTR*)>& call) {
    BSTR out = nullptr;
    HRESULT result = call(&out);
    lastError_ = crypt_.lastError();
    if (com::failed(result)) return std::nullopt;
    return take(out);
  }

  // The page's payload encrypted to the token's own certificate (no PIN needed), then a login, as
  // a page that was given the PIN once would do.
  std::string cipherOf(const std::string& payload) {
    auto list = textOf([&](BSTR* o) { return crypt_->GPKI_EnumCertsToString(0, o); });
    if (!list) return "";
    std::string cert = list->substr(0, list->find(';'));
    auto cipher = textOf(
        [&](BSTR* o) { return crypt_->GPKI_EncryptByCert(Text(cert), Text(payload), 0, o); });
    std::int32_t ok = -1;
    EXPECT_EQ(crypt_->GPKI_VerifyPIN(Text(kTokenPin), 0, &ok), com::S_OK);
    return cipher.value_or("");
  }

  // Decrypt2File: the bytes written, or nullopt with the last error in lastError_.
  std::optional<std::int32_t> decryptToFile(const std::string& cipher, const std::string& path) {
    std::int32_t written = -1;
    HRESULT result = crypt_->GPKI_Decrypt2File(Text(cipher), Text(path), 0, 0, &written);
    lastError_ = crypt_.lastError();
    if (com::failed(result)) return std::nullopt;
    return written;
  }

  ComponentRef crypt_;
  int lastError_ = 0;
};

// One row per path form; each kind of path parameter follows it: an input file is read (5006
// when refused, as for a missing file), an output file is made (5007 when refused, as when it
// cannot be made), a reference folder is taken (5006).
TEST_F(ComponentFilesTest, OnlyPathsInsideTheDownloadFolderAreUsed) {
  std::string cipher = cipherOf("page bytes");
  ASSERT_FALSE(cipher.empty());
  struct Case {
    const char* what;
    std::string page;  // the folder as the page writes it ("" for the download folder)
    std::string real;  // where that folder really is
    bool inside;
  };
  const std::string d = downloads();
  const Case cases[] = {
      {"relative", "", d, true},
      {"relative subfolder", "sub/", d + "/sub", true},
      {"absolute", d + "/", d, true},
      {"absolute subfolder, doubled separator", d + "//sub/", d + "/sub", true},
      {"absolute outside", outside() + "/", outside(), false},
      {"home", home() + "/", home(), false},
      {"dot-dot", "sub/../../../outside/", outside(), false},
      {"absolute dot-dot", d + "/../../outside/", outside(), false},
      {"dot", "./sub/", d + "/sub", false},
      {"hidden folder", ".hidden/", d + "/.hidden", false},
      {"link leading outside", "out-link/", outside(), false},
      {"backslashes", "sub\\", d + "/sub", false},
      {"drive letter", "C:/", d + "/C:", false},
  };
  int row = 0;
  for (const Case& check : cases) {
    SCOPED_TRACE(check.what);
    // Input file: its content comes back, or the one read error.
    auto digested = textOf([&](BSTR* o) {
      return crypt_->GPKI_XMLCalcTemplateFileDigest(Text(check.page + "doc.xml"), Text(""), o);
    });
    EXPECT_EQ(digested.has_value(), check.inside);
    if (!check.inside) {
      EXPECT_EQ(lastError_, kFileRead);
    }

    // Output file: made 0600 where the path says, or nowhere.
    std::string name = "new-" + std::to_string(++row) + ".txt";
    auto written = decryptToFile(cipher, check.page + name);
    EXPECT_EQ(written.has_value(), check.inside);
    if (!check.inside) {
      EXPECT_EQ(lastError_, kFileWrite);
    }
    struct stat info {};
    bool made = ::lstat((check.real + "/" + name).c_str(), &info) == 0;
    EXPECT_EQ(made, check.inside);
    if (made) {
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(slurp(check.real + "/" + name), "page bytes");
    }

    // Reference folder.
    std::string folder = check.page.empty() ? d : check.page;
    HRESULT result = crypt_->SetXMLReferenceDirs(Text(folder));
    EXPECT_EQ(result, check.inside ? com::S_OK : hresultOf(kFileRead));
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "new-1.txt"));

  // A link as the file itself: not read, not followed.
  EXPECT_FALSE(textOf([&](BSTR* o) {
    return crypt_->GPKI_XMLCalcTemplateFileDigest(Text("file-link.xml"), Text(""), o);
  }));
  EXPECT_EQ(lastError_, kFileRead);
}

// The download folder itself must be private to the user: one that the user's group may write
// into, or one that is really the home ("$HOME/." in user-dirs.dirs), lends nothing to a page.
TEST_F(ComponentFilesTest, DownloadFolderThatIsTheHomeOrGroupWritableIsRefused) {
  auto readsDoc = [&] {
    return textOf([&](BSTR* o) {
      return crypt_->GPKI_XMLCalcTemplateFileDigest(Text("doc.xml"), Text(""), o);
    }).has_value();
  };
  ASSERT_TRUE(readsDoc()) << lastError_;

  const std::string userDirs = home() + "/.config/user-dirs.dirs";
  fs::create_directories(home() + "/.config");
  std::ofstream(userDirs) << "XDG_DOWNLOAD_DIR=\"$HOME/.\"\n";
  EXPECT_FALSE(readsDoc());
  EXPECT_EQ(lastError_, kFileRead);
  fs::remove(userDirs);

  fs::permissions(downloads(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(readsDoc());
  EXPECT_EQ(lastError_, kFileRead);
  fs::permissions(downloads(), fs::perms::group_write, fs::perm_options::remove);
  EXPECT_TRUE(readsDoc()) << lastError_;
}

TEST_F(ComponentFilesTest, OutputFilesAreNeverReplaced) {
  std::string cipher = cipherOf("second");
  std::string path = downloads() + "/kept.txt";
  std::ofstream(path) << "first";
  EXPECT_FALSE(decryptToFile(cipher, path));
  EXPECT_EQ(lastError_, kFileExists);
  EXPECT_FALSE(decryptToFile(cipher, "file-link.xml"));
  EXPECT_EQ(lastError_, kFileExists);
  EXPECT_EQ(slurp(path), "first");
  EXPECT_EQ(slurp(outside() + "/doc.xml"), signedDoc(""));
  // Missing folders are not made.
  EXPECT_FALSE(decryptToFile(cipher, "no-such-folder/x.txt"));
  EXPECT_EQ(lastError_, kFileWrite);
  EXPECT_FALSE(fs::exists(downloads() + "/no-such-folder"));
}

// A page that was given the PIN once cannot drop a desktop autostart entry (or any file outside
// the download folder), and a relative path lands in the download folder, not where the
// program runs.
TEST_F(ComponentFilesTest, PageCannotCreateFilesOutsideTheDownloadFolder) {
  std::string payload = "[Desktop Entry]\nType=Application\nExec=sh -c 'id > /tmp/owned'\n";
  std::string cipher = cipherOf(payload);
  ASSERT_FALSE(cipher.empty());
  fs::create_directories(home() + "/.config/autostart");
  for (const std::string& target :
       {home() + "/.config/autostart/evil.desktop", std::string("~/.config/autostart/e.desktop"),
        std::string(".config/autostart/evil.desktop"), std::string("/tmp/quillmark-evil.desktop"),
        std::string("../.config/autostart/evil.desktop")}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(decryptToFile(cipher, target));
    EXPECT_EQ(lastError_, kFileWrite);
  }
  EXPECT_TRUE(fs::is_empty(home() + "/.config/autostart"));
  EXPECT_FALSE(fs::exists("/tmp/quillmark-evil.desktop"));

  std::string relative = "quillmark-relative.txt";
  EXPECT_EQ(decryptToFile(cipher, relative), static_cast<std::int32_t>(payload.size()));
  EXPECT_FALSE(fs::exists(fs::current_path() / relative));
  EXPECT_EQ(slurp(downloads() + "/" + relative), payload);
}

// Without a PIN, a page neither reads a file outside the download folder, nor tells a missing
// path from an existing one, nor gets the digest of a file in a folder it names.
TEST_F(ComponentFilesTest, PageCannotReadOrProbeFilesOutsideTheDownloadFolder) {
  std::string privateDir = gToken->path() + "/private";
  fs::create_directories(privateDir);
  std::ofstream(privateDir + "/tax-2026.xml") << signedDoc("");
  for (const std::string& probe : {privateDir + "/tax-2026.xml", std::string("/etc/passwd"),
                                   std::string("/etc/no-such-file"), std::string("/etc/shadow")}) {
    SCOPED_TRACE(probe);
    EXPECT_FALSE(textOf(
        [&](BSTR* o) { return crypt_->GPKI_XMLCalcTemplateFileDigest(Text(probe), Text(""), o); }));
    EXPECT_EQ(lastError_, kFileRead);
  }

  EXPECT_EQ(crypt_->SetXMLReferenceDirs(Text("/etc")), hresultOf(kFileRead));
  EXPECT_EQ(crypt_->SetXMLReferenceDirs(Text(downloads() + ";/etc")), hresultOf(kFileRead));
  auto digested = textOf([&](BSTR* o) {
    return crypt_->GPKI_XMLCalcTemplateDigest(Text(signedDoc("passwd")), Text(""), o);
  });
  std::string passwd = slurp("/etc/passwd");
  unsigned char sha[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, passwd.data(), passwd.size(), sha);
  std::string expected = tool::base64Encode(std::string(reinterpret_cast<char*>(sha), 32));
  EXPECT_FALSE(digested && digested->find(expected) != std::string::npos);

  // A reference folder inside the download folder is still read.
  std::ofstream(downloads() + "/sub/attachment.txt") << "attached";
  ASSERT_EQ(crypt_->SetXMLReferenceDirs(Text("sub")), com::S_OK);
  auto attached = textOf([&](BSTR* o) {
    return crypt_->GPKI_XMLCalcTemplateDigest(Text(signedDoc("attachment.txt")), Text(""), o);
  });
  ASSERT_TRUE(attached) << lastError_;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, "attached", 8, sha);
  EXPECT_NE(attached->find(tool::base64Encode(std::string(reinterpret_cast<char*>(sha), 32))),
            std::string::npos);
}

}  // namespace
}  // namespace qm::test
