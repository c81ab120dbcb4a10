// The administrator's tool on real catalogs: vtxtool catalog create, check and compact.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "platform/file_io.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using testing::TempFolder;

using testing::ToolRun;

ToolRun Tool(const std::string& arguments) {
  return testing::RunVtxtool("catalog " + arguments);
}

TEST(CatalogCommands, CreateCheckAndCompactACatalog) {
  TempFolder folder;
  ToolRun create = Tool("create " + folder.Path() + " --store /srv/kopie");
  ASSERT_EQ(create.code, 0) << create.output;
  {
    // The block ends this object's life before the tool runs on the same folder again.
    TVTXDBAbstractionLayer db(testing::TestEnvironment(folder.Path()));
    EXPECT_EQ(db.GetDestationFolder(), "/srv/kopie");
    EXPECT_EQ(db.Patterns().size(), 2u);
  }
  // The refused call must also leave the catalog usable, because the check below runs on the same
  // folder and has to succeed.
  EXPECT_NE(Tool("create " + folder.Path()).code, 0) << "never over an existing catalog";

  // With --compact the check goes through both the compacting and the backup phase. The backup is
  // looked for on disk as well, since the printed message alone would not prove that it was
  // written.
  ToolRun check = Tool("check " + folder.Path() + " --compact");
  EXPECT_EQ(check.code, 0) << check.output;
  EXPECT_NE(check.output.find("FAZA II. Kompaktowanie baz danych zakończone.\n"),
            std::string::npos);
  EXPECT_NE(check.output.find("FAZA III. Wykonywanie kopii zapasowej baz danych zakończone.\n"),
            std::string::npos);
  EXPECT_TRUE(fs::FileExists(folder / "VTXDataBase.bak"));

  ToolRun compact = Tool("compact " + folder.Path());
  EXPECT_EQ(compact.code, 0) << compact.output;
  EXPECT_NE(compact.output.find("Kompaktowanie zakończone"), std::string::npos);
}

TEST(CatalogCommands, CheckReportsAFailedStartAndCompactRefusesAHeldCatalog) {
  TempFolder folder;
  // Runs while the folder is still empty, so the check has no catalog to open and must exit with
  // 1. It has to come before NewCatalog.
  ToolRun check = Tool("check " + folder.Path());
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.output.find("BŁĄD KRYTYCZNY. Operacja nie została zakończona z powodu:"),
            std::string::npos)
      << check.output;

  testing::NewCatalog(folder);
  // Held until the end of the test, so the tool meets a catalog that is in use.
  CatalogLock held = CatalogLock::Acquire(folder.Path());
  ToolRun compact = Tool("compact " + folder.Path());
  EXPECT_NE(compact.code, 0);
  // The message is compared too, because a non-zero code alone could come from some other failure.
  EXPECT_NE(compact.output.find("jest używana przez inny proces"), std::string::npos)
      << compact.output;
}

}  // namespace
}  // namespace vtx
